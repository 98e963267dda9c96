#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/json/json.hpp"
#include "platform/xpc/reply_handle.hpp"

namespace corvane::xpc {

// What a connection exports: its methods by selector text ("parkBrowserAction:withReply:"), each
// a handler over the exported object (the handler's captures keep the object alive until the
// connection has ended). A method either takes one dictionary or, like a ping, nothing.
class ExportedInterface {
public:
    using Handler = std::function<void(const Json& argument, ReplyHandle reply)>;
    using HandlerWithoutArgument = std::function<void(ReplyHandle reply)>;

    // A method taking one dictionary.
    ExportedInterface& method(const std::string& selector, Handler handler);
    // A method taking nothing.
    ExportedInterface& methodWithoutArgument(const std::string& selector, HandlerWithoutArgument handler);

    // Runs the method for a call. False when the selector is unknown or the argument does not fit
    // (a dictionary missing, not a dictionary, or given to a method that takes none); the handle
    // is then left unanswered.
    bool dispatch(const std::string& selector, const Json* argument, const ReplyHandle& reply) const;

    bool empty() const { return methods_.empty(); }

private:
    struct Method {
        bool takesArgument = true;
        Handler handler;
        HandlerWithoutArgument handlerWithoutArgument;
    };
    std::map<std::string, Method> methods_;
};

}  // namespace corvane::xpc
