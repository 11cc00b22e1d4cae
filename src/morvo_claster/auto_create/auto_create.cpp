/*
 * Derives both names from one hash of the command's exact bytes, so a single changed space gives
 * other names.
 */
#include "morvo_claster/auto_create/auto_create.h"

#include <fmt/format.h>
#include <openssl/sha.h>

namespace morvo_claster::auto_create {

std::string CmdHash(std::string_view command) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(command.data()), command.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The high half of each byte comes first: 0x0A is written "0a", which keeps the length at 12.
  for (int i = 0; i < 6; i++) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

std::string CreateProfileName(std::string_view command) {
  return fmt::format("{}: {}", kProfilePrefix, CmdHash(command));
}

std::string CreateProcessName(std::string_view command) {
  return fmt::format("{}: {}", kProcessPrefix, CmdHash(command));
}

}  // namespace morvo_claster::auto_create
