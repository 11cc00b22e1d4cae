// The names a child server gives the profile and the stream it makes for a
// command a parent sends: a fixed prefix and a short hash of the command
// text, so that the same text always finds the same profile and stream
// again. Pure functions; safe from any thread.
#pragma once
#include <string>
#include <string_view>

namespace morvo_claster::auto_create {

// The prefix by which a child recognises the profiles it made for parents.
inline constexpr std::string_view kProfilePrefix = "AUTO_CREATE_PROFILE";
inline constexpr std::string_view kProcessPrefix = "AUTO_CREATE_STREAM";

// The first 6 bytes of the SHA-256 digest of the text's bytes as 12
// lower-case hexadecimal digits.
std::string CmdHash(std::string_view command);
// "AUTO_CREATE_PROFILE: <hash>"
std::string CreateProfileName(std::string_view command);
// "AUTO_CREATE_STREAM: <hash>"
std::string CreateProcessName(std::string_view command);

}  // namespace morvo_claster::auto_create
