#include "Platform/LocalSocket.h"

#include <algorithm>
#include <cstring>

namespace quorvel {

static_assert(kMaxSocketPathBytes < sizeof(sockaddr_un::sun_path));

bool isUsableSocketPath(std::string_view path) {
    return path.size() <= kMaxSocketPathBytes && path.find('\0') == std::string_view::npos;
}

sockaddr_un socketAddress(std::string_view path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), kMaxSocketPathBytes));
    return addr;
}

} // namespace quorvel
