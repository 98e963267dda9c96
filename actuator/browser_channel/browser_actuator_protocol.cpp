/*
 * Turns the protocol table into an exported interface: each selector gets a handler that runs the
 * matching operation on the shared channel object and passes its answer to the caller's reply
 * handle.
 */
#include "actuator/browser_channel/browser_actuator_protocol.hpp"

#include <exception>
#include <string>

#include "common/failure_stage.hpp"

namespace corvane {

xpc::ExportedInterface corvaneBrowserActuatorInterface(const std::shared_ptr<CorvaneBrowserActuator>& actuator) {
    xpc::ExportedInterface interface;
    for (const CorvaneBrowserActuatorMethod& method : kCorvaneBrowserActuatorProtocol) {
        interface.method(std::string(method.selector),
                         [actuator, operation = method.operation](const Json& argument, xpc::ReplyHandle reply) {
                             // The inner lambda takes its own copy of the reply handle, so an
                             // operation can keep it and answer after this handler returns, while
                             // the catch below still has one to use. Its bool tells the operation
                             // how sending went.
                             try {
                                 ((*actuator).*operation)(argument, [reply](const Json& answer) { return reply.reply(answer); });
                             } catch (const std::exception&) {
                                 corvaneDiagnostic(CorvaneFailureStage::internalError, "browser_operation_failed");
                                 reply.reply(Json{{"authorized", false},
                                                  {"error", "browser action channel failed"},
                                                  {"reason_code", std::string(rawValue(CorvaneFailureStage::internalError))}});
                             }
                         });
    }
    return interface;
}

}  // namespace corvane
