#pragma once

// How the child runner hands a job to its keeper program (child_keeper_main.cpp): shared by both
// sides and nothing else. Included by the keeper, which is built on its own without the platform
// library, so this header includes nothing.
//
// Descriptors the keeper finds open when it starts, for a command with `slots` slots:
//   0 .. slots-1   the command's: standard input, output, error, the passed descriptors, and last
//                  the program itself (executed through its descriptor)
//   slots          the launch report: the command's errno if it cannot be started; its end of file
//                  (close-on-exec in the command) tells the caller that the exec happened
//   slots + 1      the control pipe: any event on it ends the job
//   slots + 2      the status pipe: the command's wait status, written once
//   slots + 3      the keeper's own image, closed at once
// Arguments: the keeper's name, the caller's pid, the slot count, kKeeperScript or kKeeperBinary,
// then the command's argument vector. The keeper's environment is the command's.

namespace corvane::process::keeper {

inline constexpr int kArgumentCaller = 1;
inline constexpr int kArgumentSlots = 2;
inline constexpr int kArgumentProgramKind = 3;
inline constexpr int kArgumentCommand = 4;

// A script keeps its program descriptor across the exec (its interpreter reads it as /dev/fd/N);
// a binary never sees it.
inline constexpr const char* kKeeperScript = "script";
inline constexpr const char* kKeeperBinary = "binary";

// Descriptors a job may pass beyond the standard streams: far more than any caller passes (one
// today), and few enough that the keeper's slots stay a short fixed range.
inline constexpr int kMaximumPassedDescriptors = 32;
// The standard streams, the passed descriptors and the program.
inline constexpr int kMaximumSlots = 3 + kMaximumPassedDescriptors + 1;

inline constexpr int launchReportSlot(int slots) { return slots; }
inline constexpr int controlSlot(int slots) { return slots + 1; }
inline constexpr int statusSlot(int slots) { return slots + 2; }
inline constexpr int imageSlot(int slots) { return slots + 3; }

}  // namespace corvane::process::keeper
