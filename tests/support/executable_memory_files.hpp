#pragma once

#include <functional>
#include <optional>

namespace corvane::testing {

// Runs `body` in a process of a new pid namespace in which memory files may not be executed
// (vm.memfd_noexec 2: the kernel keeps the setting per pid namespace, so nothing else on the
// machine is touched) and gives what it returned; -1 when it did not return. Needs root. None when
// this kernel has no such setting.
std::optional<int> withoutExecutableMemoryFiles(const std::function<int()>& body);

}  // namespace corvane::testing
