/*
 * Gives tests what the peers expose through environment variables and files. Ports, the peer
 * directory and the Kerberos identity come from the environment; an access log is polled from the
 * size it had when its AccessLog was made.
 */
#include "tests/support/Peers.h"

#include <stdlib.h>

#include "tests/support/TestSupport.h"

namespace strandtest {

USHORT PeerPort(const char* name)
{
    return static_cast<USHORT>(atoi(Env(name).c_str()));
}

std::string ReadFileText(const std::string& path)
{
    std::string text;
    // Sharing for write lets the open succeed while a peer still holds its log open for writing.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return text;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof(buf), &n, nullptr) && n > 0) text.append(buf, n);
    CloseHandle(h);
    return text;
}

std::string PeerFile(const std::string& peer, const std::string& file)
{
    return "Z:" + Env("STRAND_PEER_DIR") + "/" + peer + "/" + file;
}

AccessLog::AccessLog(const std::string& peer)
    : m_path(PeerFile(peer, "access.log")), m_start(ReadFileText(m_path).size())
{
}

std::string AccessLog::Since(const std::string& wanted)
{
    std::string text;
    // About five seconds at most (100 sleeps of 50 ms). On a miss the text gained so far is
    // returned, so the caller must still check it.
    for (int i = 0; i < 100; ++i) {
        text = ReadFileText(m_path);
        text = text.size() > m_start ? text.substr(m_start) : "";
        if (text.find(wanted) != std::string::npos) break;
        Sleep(50);
    }
    return text;
}

KerberosPeer::KerberosPeer()
    : user(Env("STRAND_PEER_USER")),
      password(Env("STRAND_PEER_PASSWORD")),
      realm(Env("STRAND_KRB5_REALM")),
      principal(user + "@" + realm)
{
}

}  // namespace strandtest
