// Base of the objects that resolve host names through the host's resolver.
#pragma once

#include "host/HostInterfaces.h"

class CHostLookup : public IHostLookupHandler {
public:
    CHostLookup();
    ~CHostLookup() override;

    int Initialize() override { return 1; }

    // Starts a lookup; the answer arrives on the resolver's thread.
    int LookupHost(const char* pszHost);

protected:
    // 1 once a resolver has been had: a LookupHost made since then reached it.
    int HasResolver() const { return m_pResolver != nullptr ? 1 : 0; }
    // Gives the resolver back; it calls this object no more afterwards.
    void ReleaseResolver();

private:
    IHostResolver* m_pResolver;
};
