#include "actuator/exact_use/executor_module_loading.hpp"

#include <string_view>

#include "platform/text/base64.hpp"

namespace corvane {

namespace {

constexpr std::string_view kDataModulePrefix = "data:text/javascript;base64,";

// The error both sides throw for a module that is not the executor nor built in. The message
// starts with kUseExecutorUnmeasuredModule, inserted where "PREFIX" stands.
constexpr std::string_view kRefusal =
    "const refused=(what)=>Object.assign(new Error('PREFIX'+JSON.stringify(String(what))+"
    "' is refused: only the measured executor script and the runtime\\'s built-in modules load'),"
    "{code:'ERR_CORVANE_UNMEASURED_MODULE'});\n";

// The module hooks (they run on the runtime's own loader thread). The entry resolves to the
// executor's URL, handed over by the registration; the executor's source is the memory file at
// descriptor 3, read through /proc/self/fd (the runtime's own process may always open its entries).
constexpr std::string_view kHooks =
    "import{readFileSync}from'node:fs';import{isBuiltin}from'node:module';\n"
    "let executor;let entryGiven=false;\n"
    "export function initialize(url){executor=url}\n"
    "export async function resolve(specifier,context,next){\n"
    "if(context.parentURL===undefined&&!entryGiven){entryGiven=true;return{url:executor,shortCircuit:true}}\n"
    "if(isBuiltin(specifier))return next(specifier,context);\n"
    "throw refused(specifier)}\n"
    "export async function load(url,context,next){\n"
    "if(url===executor)return{format:'module',source:readFileSync('/proc/self/fd/3'),shortCircuit:true};\n"
    "if(url.startsWith('node:'))return next(url,context);\n"
    "throw refused(url)}\n";

// The imported module, on the main thread before the entry loads: registers the hooks with the
// executor's file URL (its path is process.argv[1], made absolute by the runtime), and closes the
// two ways of loading code that pass by them in this runtime: CommonJS resolution (a require made
// through createRequire) and native addons.
constexpr std::string_view kRegistrationStart =
    "import Module,{register,isBuiltin}from'node:module';import{pathToFileURL}from'node:url';\n"
    "register('";
constexpr std::string_view kRegistrationEnd =
    "',{data:pathToFileURL(process.argv[1]).href});\n"
    "const resolveFilename=Module._resolveFilename;\n"
    "Module._resolveFilename=function(request,...rest){\n"
    "if(isBuiltin(request))return resolveFilename.call(this,request,...rest);throw refused(request)};\n"
    "process.dlopen=(module,file)=>{throw refused(file)};\n";

std::string refusal() {
    std::string text(kRefusal);
    text.replace(text.find("PREFIX"), 6, kUseExecutorUnmeasuredModule);
    return text;
}

std::string dataModule(const std::string& source) {
    return std::string(kDataModulePrefix) + standardBase64Encode(Bytes(source.begin(), source.end()));
}

const std::string& registrationModule() {
    static const std::string module = dataModule(std::string(kRegistrationStart) +
                                                 dataModule(refusal() + std::string(kHooks)) +
                                                 std::string(kRegistrationEnd) + refusal());
    return module;
}

}  // namespace

std::vector<std::string> useExecutorArguments(const std::string& nodePath, const std::string& executorPath) {
    return {nodePath, "--import", registrationModule(), executorPath};
}

}  // namespace corvane
