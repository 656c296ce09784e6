// dunax_cli: what a failure was about, told in words: where a device lives,
// which file was read, which port its service has.
#pragma once

#include <string>

#include "cli.h"

namespace cli {

// The value in effect of one of the library's settings ("DUNAXDEF", ...);
// *from_variable tells whether a variable gave it.
std::string setting(const char* name, bool* from_variable = nullptr);

std::string logical_devices_file();

// The port of service (tcp) in the services file in effect; 0 when it is
// not there or the file cannot be read (*readable tells which).
int service_port(const std::string& service, bool* readable = nullptr);

struct DeviceInfo {
    bool found = false;
    std::string node, service, history;
};
// The device's record of the logical devices file.
DeviceInfo find_device(const std::string& device);

// One line about the device and the files that name it, e.g.
// "device PLANT: node localhost, service SIM (port 4711 in /x/services)".
std::string device_context(const std::string& device);

}  // namespace cli
