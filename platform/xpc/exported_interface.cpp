/*
 * Keeps a table from selector text to handler and routes each call to its entry, turning down
 * calls whose argument does not fit the registered form.
 */
#include "platform/xpc/exported_interface.hpp"

namespace corvane::xpc {

ExportedInterface& ExportedInterface::method(const std::string& selector, Handler handler) {
    // Registering a selector again replaces its earlier entry, whichever of the two forms that
    // had.
    methods_[selector] = Method{true, std::move(handler), nullptr};
    return *this;
}

ExportedInterface& ExportedInterface::methodWithoutArgument(const std::string& selector,
                                                            HandlerWithoutArgument handler) {
    methods_[selector] = Method{false, nullptr, std::move(handler)};
    return *this;
}

bool ExportedInterface::dispatch(const std::string& selector, const Json* argument, const ReplyHandle& reply) const {
    auto found = methods_.find(selector);
    if (found == methods_.end()) return false;
    const Method& entry = found->second;
    if (entry.takesArgument) {
        // A null pointer means no argument came; a JSON null is refused as well, not being an
        // object.
        if (argument == nullptr || !argument->is_object()) return false;
        entry.handler(*argument, reply);
    } else {
        if (argument != nullptr) return false;
        entry.handlerWithoutArgument(reply);
    }
    return true;
}

}  // namespace corvane::xpc
