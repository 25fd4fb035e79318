// What the tests read of the loopback peers (tests/peers): their ports and
// files as this Wine process reaches them, and the Kerberos run's identity.
#pragma once

#include <windows.h>

#include <string>

namespace strandtest {

// The port a STRAND_PORT_* variable names.
USHORT PeerPort(const char* name);

// A file's whole text ("" when it cannot be read).
std::string ReadFileText(const std::string& path);

// A file in a peer's directory, by its Unix path through Wine's Z: drive.
std::string PeerFile(const std::string& peer, const std::string& file);

// The lines a squid peer's access log gained since the object was made;
// squid writes a tunnel's line when it ends, so Since waits a while for
// the one wanted.
class AccessLog {
public:
    explicit AccessLog(const std::string& peer);
    std::string Since(const std::string& wanted);

private:
    std::string m_path;
    size_t m_start;
};

// The user the kdc peer knows, with the run's password, in its realm.
struct KerberosPeer {
    std::string user;
    std::string password;
    std::string realm;
    std::string principal;  // user@realm
    KerberosPeer();
};

}  // namespace strandtest
