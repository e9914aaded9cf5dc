// What the enrollment request tells the server about this machine.
#pragma once

#include <string>

namespace kor::enroll {

// The system and the processor architecture of this build: on macOS
// "macOS <product version> <arch>" (version from `sw_vers -productVersion`,
// empty when the tool cannot run); elsewhere "<system name> <release> <arch>"
// as uname() reports them, for example "Linux 6.1.0-18-amd64 x86_64".
std::string platform_os();

// Where this build keeps the device signing key, as the request names it:
// "secure-enclave" where the key lives in the Secure Enclave, "file" where
// the key is a software key held in "device.key" of the profile folder.
std::string key_storage_name();

// The processor architecture this program was built for ("x86_64", "aarch64").
const char* build_arch();

}  // namespace kor::enroll
