// The host's LAN IPv4 address, as the pages on the network would reach it.
#pragma once

#include <cstdint>
#include <string>

namespace talvanix::server {

// Connects a UDP socket towards `target` (which sends nothing) and reads the local address the
// system chose for it. Any failure gives "127.0.0.1". Never cached, never throws.
std::string probe_local_ip(const std::string& target, std::uint16_t port);

// probe_local_ip towards a public address on port 80.
std::string get_local_ip();

}  // namespace talvanix::server
