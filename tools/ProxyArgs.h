// strand-nc's proxy choice: the --proxy option's forms and curl's proxy
// environment (ALL_PROXY, NO_PROXY). No Windows header: natively tested.
//
//   --proxy auto               the system settings (the auto kind, empty source)
//   --proxy pac:URL            a PAC script: http://, https:// or file: (the auto kind)
//   --proxy 'PROXY h:p; DIRECT'  a list in a PAC result's syntax (the auto kind)
//   --proxy http://h:p         the HTTP tunnel (curl's form; "h:p" alone too)
//   --proxy https://h:p        the HTTPS tunnel
//   --proxy socks5://h:p       the SOCKS5 tunnel, names resolved here
//   --proxy socks5h://h:p      names resolved at the proxy (the auto kind,
//                              one SOCKS5 entry)
#pragma once

#include <string>

struct ProxyChoice {
    enum Kind { DIRECT, HTTP, HTTPS, SOCKS5, AUTO };
    Kind eKind = DIRECT;
    std::string strHost;    // HTTP, HTTPS, SOCKS5
    unsigned short ushPort = 0;
    std::string strSource;  // AUTO: the AUTOPROXYINFO's szSource
};

// One --proxy value (or ALL_PROXY's); false with the reason in *pError.
bool ParseProxyValue(const std::string& strValue, ProxyChoice* pChoice, std::string* pError);

// curl's NO_PROXY: ','-separated names, each matching itself and the names
// below it (a leading '.' is the same), "*" for every host, IPv4 networks
// as "10.0.0.0/8"; case-insensitive, blanks ignored.
bool NoProxyMatches(const std::string& strNoProxy, const std::string& strHost);

// The environment's proxy for a target, as curl takes it when no option is
// given: all_proxy before ALL_PROXY, no_proxy before NO_PROXY (null for an
// unset variable). DIRECT when none applies; false for a value that does
// not parse.
bool ProxyFromEnvironment(const char* pszAllProxyLower, const char* pszAllProxy, const char* pszNoProxyLower,
                          const char* pszNoProxy, const std::string& strTarget, ProxyChoice* pChoice,
                          std::string* pError);
