#pragma once

#include <string>
#include <vector>

namespace corvane {

// How the Node runtime is told to run the browser executor from its sealed copy while the
// executor keeps its own identity: the runtime's argument vector is the runtime path, one
// "--import" of a module carried inline (a data: URL, so no file is read for it), and the
// executor's path; `process.argv` is then [runtime path, executor path].
//
// The imported module registers module hooks before the executor loads. They answer the first
// top-level resolution (the program's entry) with the executor's file URL, and that URL with the
// bytes of the memory file at descriptor 3, as an ECMAScript module (the executor's own form). So
// `import.meta.url` is the executor's file URL, URLs built against it and `createRequire` work as
// for any module, and yet no byte of the executor is read from its path, which anyone may have
// changed since it was hashed. Any other module the module system is asked for (a relative import,
// an absolute path, a data: URL, a CommonJS require through createRequire, a native addon) is
// refused with an error that names it, so nothing beside the executor is imported by accident: a
// file left next to it, a package the path would find. Node's built-in modules load as usual.
//
// What the hooks do not do is keep the executor from running other code on purpose: it is a
// program with the runtime's built-in modules, and the runtime offers ways that pass by the module
// system (a Worker started with an empty execArgv, Module's own loaders, a child process, or
// evaluating bytes it read). That is the executor's own conduct, fixed by the bytes that were
// measured and pinned: what runs first, and what the executor asks for by import, is those bytes.
std::vector<std::string> useExecutorArguments(const std::string& nodePath, const std::string& executorPath);

// The start of the message of the error a refused module load throws inside the executor.
inline constexpr const char* kUseExecutorUnmeasuredModule = "corvane executor: loading ";

}  // namespace corvane
