#include "tools/ProxyArgs.h"

#include <cstdlib>

namespace {

std::string Lower(std::string s)
{
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

std::string Trim(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    const size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool StartsWith(const std::string& s, const char* pszPrefix)
{
    return Lower(s.substr(0, std::string(pszPrefix).size())) == pszPrefix;
}

// "host:port", "[v6]:port", with an optional trailing '/'; curl's default
// port when none (1080, and 443 for https://).
bool HostPort(std::string s, unsigned short ushDefault, std::string* pHost, unsigned short* pPort)
{
    while (!s.empty() && s.back() == '/') s.pop_back();
    if (s.empty() || s.find_first_of("/@ \t;") != std::string::npos) return false;
    std::string strPort;
    if (s[0] == '[') {
        const size_t close = s.find(']');
        if (close == std::string::npos) return false;
        *pHost = s.substr(1, close - 1);
        if (close + 1 < s.size()) {
            if (s[close + 1] != ':') return false;
            strPort = s.substr(close + 2);
        }
    } else {
        const size_t colon = s.rfind(':');
        if (colon != std::string::npos && s.find(':') != colon) return false;  // bare IPv6 needs brackets
        *pHost = s.substr(0, colon);
        if (colon != std::string::npos) strPort = s.substr(colon + 1);
    }
    if (pHost->empty()) return false;
    if (strPort.empty()) {
        *pPort = ushDefault;
        return true;
    }
    char* pEnd = nullptr;
    const long n = strtol(strPort.c_str(), &pEnd, 10);
    if (*pEnd != '\0' || n < 1 || n > 65535) return false;
    *pPort = static_cast<unsigned short>(n);
    return true;
}

bool Ipv4(const std::string& s, unsigned long* pValue)
{
    unsigned long v = 0;
    int nParts = 0;
    size_t at = 0;
    while (nParts < 4) {
        size_t end = s.find('.', at);
        const std::string part = s.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos) return false;
        const unsigned long n = strtoul(part.c_str(), nullptr, 10);
        if (n > 255) return false;
        v = v << 8 | n;
        ++nParts;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (nParts != 4) return false;
    *pValue = v;
    return true;
}

}  // namespace

bool ParseProxyValue(const std::string& strValue, ProxyChoice* pChoice, std::string* pError)
{
    *pChoice = ProxyChoice();
    const std::string v = Trim(strValue);
    if (Lower(v) == "auto") {
        pChoice->eKind = ProxyChoice::AUTO;
        return true;
    }
    if (StartsWith(v, "pac:")) {
        pChoice->eKind = ProxyChoice::AUTO;
        pChoice->strSource = v.substr(4);
        if (!StartsWith(pChoice->strSource, "http://") && !StartsWith(pChoice->strSource, "https://") &&
            !StartsWith(pChoice->strSource, "file:")) {
            *pError = "pac: wants an http://, https:// or file: URL, not '" + pChoice->strSource + "'";
            return false;
        }
        return true;
    }
    // A list in a PAC result's syntax: its first word names a kind of entry.
    const std::string lower = Lower(v);
    const size_t nWord = lower.find_first_of(" \t;");
    const std::string word = lower.substr(0, nWord);
    // Words and blanks, or ';': a list (its entries are judged by the auto
    // kind); a URL has neither.
    if (lower.find("://") == std::string::npos &&
        (word == "direct" || lower.find_first_of(" \t;") != std::string::npos)) {
        pChoice->eKind = ProxyChoice::AUTO;
        pChoice->strSource = v;
        return true;
    }
    // curl's proxy URL; no scheme is http://.
    struct Scheme {
        const char* pszPrefix;
        ProxyChoice::Kind eKind;
        unsigned short ushDefault;
    } const kSchemes[] = {
        {"http://", ProxyChoice::HTTP, 1080},     {"https://", ProxyChoice::HTTPS, 443},
        {"socks5://", ProxyChoice::SOCKS5, 1080}, {"socks5h://", ProxyChoice::AUTO, 1080},
    };
    std::string rest = v;
    ProxyChoice::Kind eKind = ProxyChoice::HTTP;
    unsigned short ushDefault = 1080;
    const size_t nSep = lower.find("://");
    if (nSep != std::string::npos) {
        bool bKnown = false;
        for (const Scheme& scheme : kSchemes) {
            if (StartsWith(v, scheme.pszPrefix)) {
                rest = v.substr(std::string(scheme.pszPrefix).size());
                eKind = scheme.eKind;
                ushDefault = scheme.ushDefault;
                bKnown = true;
            }
        }
        if (!bKnown) {
            *pError = "unsupported proxy scheme '" + v.substr(0, nSep) + "' (http, https, socks5, socks5h)";
            return false;
        }
    }
    std::string strHost;
    unsigned short ushPort = 0;
    if (!HostPort(rest, ushDefault, &strHost, &ushPort)) {
        *pError = "the proxy '" + v + "' is not HOST:PORT (credentials go in --user and --password)";
        return false;
    }
    pChoice->eKind = eKind;
    if (eKind == ProxyChoice::AUTO) {
        // socks5h: one SOCKS5 entry, which sends the target's name to the proxy.
        const bool bV6 = strHost.find(':') != std::string::npos;
        pChoice->strSource = "SOCKS5 " + (bV6 ? "[" + strHost + "]" : strHost) + ":" + std::to_string(ushPort);
    } else {
        pChoice->strHost = strHost;
        pChoice->ushPort = ushPort;
    }
    return true;
}

bool NoProxyMatches(const std::string& strNoProxy, const std::string& strHost)
{
    std::string host = Lower(strHost);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    while (!host.empty() && host.back() == '.') host.pop_back();
    size_t at = 0;
    while (at <= strNoProxy.size()) {
        size_t end = strNoProxy.find(',', at);
        if (end == std::string::npos) end = strNoProxy.size();
        std::string entry = Lower(Trim(strNoProxy.substr(at, end - at)));
        at = end + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        const size_t slash = entry.find('/');
        unsigned long ulHost = 0, ulNet = 0;
        if (slash != std::string::npos) {
            const int nBits = atoi(entry.c_str() + slash + 1);
            if (Ipv4(entry.substr(0, slash), &ulNet) && Ipv4(host, &ulHost) && nBits >= 0 && nBits <= 32) {
                const unsigned long ulMask = nBits == 0 ? 0 : (0xFFFFFFFFul << (32 - nBits)) & 0xFFFFFFFFul;
                if ((ulHost & ulMask) == (ulNet & ulMask)) return true;
            }
            continue;
        }
        while (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
        while (!entry.empty() && entry.back() == '.') entry.pop_back();
        if (entry.empty()) continue;
        if (host == entry) return true;
        if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
            host[host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

bool ProxyFromEnvironment(const char* pszAllProxyLower, const char* pszAllProxy, const char* pszNoProxyLower,
                          const char* pszNoProxy, const std::string& strTarget, ProxyChoice* pChoice,
                          std::string* pError)
{
    *pChoice = ProxyChoice();
    const char* pszAll = pszAllProxyLower != nullptr ? pszAllProxyLower : pszAllProxy;
    if (pszAll == nullptr || Trim(pszAll).empty()) return true;
    const char* pszNo = pszNoProxyLower != nullptr ? pszNoProxyLower : pszNoProxy;
    if (pszNo != nullptr && NoProxyMatches(pszNo, strTarget)) return true;
    // The environment takes curl's URLs only, not the auto kind's forms.
    ProxyChoice choice;
    if (!ParseProxyValue(pszAll, &choice, pError)) return false;
    if (choice.eKind == ProxyChoice::AUTO && !StartsWith(Trim(pszAll), "socks5h://")) {
        *pError = "ALL_PROXY takes a proxy URL (http://, https://, socks5://, socks5h://), not '" +
                  std::string(pszAll) + "'";
        return false;
    }
    *pChoice = choice;
    return true;
}
