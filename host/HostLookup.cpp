/*
 * Creates the resolver on the first lookup, keeps it for later ones, and gives it back through the
 * object factory on release or destruction.
 */
#include "host/HostLookup.h"

#include "host/HostServices.h"

CHostLookup::CHostLookup() : m_pResolver(nullptr)
{
}

CHostLookup::~CHostLookup()
{
    ReleaseResolver();
}

int CHostLookup::LookupHost(const char* pszHost)
{
    if (m_pResolver == nullptr) {
        IObjectFactory* pFactory = GetObjectFactory();
        if (pFactory == nullptr) {
            return 0;
        }
        m_pResolver = static_cast<IHostResolver*>(pFactory->CreateInstance(0, "Sundry.dll", OBJTYPE_HOST_RESOLVER));
        if (m_pResolver == nullptr) {
            return 0;
        }
    }
    // The events table pointer sits right behind the resolver's first one.
    IHostResolverEvents* pEvents = reinterpret_cast<IHostResolverEvents*>(reinterpret_cast<void**>(m_pResolver) + 1);
    // Set before Lookup, because the answer arrives on the resolver's thread and needs a handler
    // by then.
    pEvents->SetLookupHandler(this, 0);
    return m_pResolver->Lookup(pszHost);
}

void CHostLookup::ReleaseResolver()
{
    if (m_pResolver == nullptr) {
        return;
    }
    IObjectFactory* pFactory = GetObjectFactory();
    if (pFactory != nullptr) {
        pFactory->ReleaseInstance(m_pResolver, 0);
    }
    // Cleared so that a second release, such as the destructor's, does nothing and a later
    // LookupHost creates a new resolver.
    m_pResolver = nullptr;
}
