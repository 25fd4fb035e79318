// The default host kit (Objhost.dll, Sundry.dll) as the module and a host
// see it: factory tables, MemoryFactory bookkeeping, the logger's lines and
// switches, and the resolver's answers, threads and teardown.
#include <gtest/gtest.h>

#include "tests/support/IatPatch.h"
#include "tests/support/TestSupport.h"

#include "host/HostInterfaces.h"
#include "hostkit/HostKit.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// GetModuleHandleA finds a library that is already loaded and does not load one, so the result is
// null when either the library or the export is absent. Nothing checks F against the real
// function: the caller must name the right signature and calling convention.
template <typename F>
F Export(const char* pszModule, const char* pszName) {
    HMODULE hModule = GetModuleHandleA(pszModule);
    return hModule != nullptr ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(hModule, pszName)))
                              : nullptr;
}

// The host kit's exports, looked up as a host would.
struct Kit {
    // The initialisers run when a Kit is constructed, so a library loaded after that is not
    // noticed.
    PFN_GET_FACTORY GetFactory = Export<PFN_GET_FACTORY>("Objhost.dll", "GetFactory");
    PFN_GET_LOG GetLog = Export<PFN_GET_LOG>("Sundry.dll", "GetLog");
    long(__cdecl* LiveBlocks)() = Export<long(__cdecl*)()>("Objhost.dll", "ObjhostLiveBlocks");
    long(__cdecl* BadFrees)() = Export<long(__cdecl*)()>("Objhost.dll", "ObjhostBadFrees");
    long(__cdecl* AllocCount)() = Export<long(__cdecl*)()>("Objhost.dll", "ObjhostAllocCount");
    long(__cdecl* Overruns)() = Export<long(__cdecl*)()>("Objhost.dll", "ObjhostOverruns");
    void(__cdecl* FailAllocation)(long) = Export<void(__cdecl*)(long)>("Objhost.dll", "ObjhostFailAllocation");
    void(__cdecl* ResetCounts)() = Export<void(__cdecl*)()>("Objhost.dll", "ObjhostResetCounts");
    void(__cdecl* SetLogFile)(const char*) = Export<void(__cdecl*)(const char*)>("Sundry.dll", "SundrySetLogFile");
    void(__cdecl* SetLogToStderr)(int) = Export<void(__cdecl*)(int)>("Sundry.dll", "SundrySetLogToStderr");
    void(__cdecl* SetSwitchLevel)(const char*, int) =
        Export<void(__cdecl*)(const char*, int)>("Sundry.dll", "SundrySetSwitchLevel");
    void(__cdecl* ForgetSwitches)() = Export<void(__cdecl*)()>("Sundry.dll", "SundryForgetSwitches");
    int(__cdecl* SetHostsOverride)(const char*) =
        Export<int(__cdecl*)(const char*)>("Sundry.dll", "SundrySetHostsOverride");
    long(__cdecl* LookupCount)() = Export<long(__cdecl*)()>("Sundry.dll", "SundryLookupCount");

    // A new export must be added here as well, or the tests would call it through a pointer that
    // nobody has checked.
    bool Complete() const {
        return GetFactory && GetLog && LiveBlocks && BadFrees && AllocCount && Overruns && FailAllocation &&
               ResetCounts && SetLogFile && SetLogToStderr && SetSwitchLevel && ForgetSwitches &&
               SetHostsOverride && LookupCount;
    }
    // GetFactory returns void*, so the kind asked for and the type cast to must belong together.
    // The pointer is called unchecked here, which is why Complete has to hold first.
    IObjectFactory* Objects() const { return static_cast<IObjectFactory*>(GetFactory(KIND_OBJECT_FACTORY)); }
    IMemoryFactory* Memory() const { return static_cast<IMemoryFactory*>(GetFactory(KIND_MEMORY_FACTORY)); }
    ILogger* Logger() const { return static_cast<ILogger*>(GetLog()); }
};

// The Kit is built on the first call and shared from then on, so the host kit's libraries must be
// loaded before anything calls this.
const Kit& TheKit() {
    static Kit kit;
    return kit;
}

// The fatal assertion in SetUp keeps the test body from running when an export is missing. That
// lets the bodies call through the pointers of kit without checking them.
class HostKitTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(TheKit().Complete()) << "Objhost.dll or Sundry.dll missing an export"; }
    const Kit& kit = TheKit();
};

std::string TempPath(const char* pszName) {
    char szDir[MAX_PATH];
    GetTempPathA(MAX_PATH, szDir);
    // The process id keeps test processes that run side by side apart, including the child that
    // one test starts. GetTempPathA ends its result with a backslash, so the name can follow
    // directly.
    return std::string(szDir) + pszName + std::to_string(GetCurrentProcessId()) + ".txt";
}

std::string ReadFileText(const std::string& strPath) {
    std::string strText;
    // Binary mode keeps carriage returns visible to the comparisons. A missing file gives the same
    // empty text as an empty one.
    FILE* f = fopen(strPath.c_str(), "rb");
    if (f == nullptr) {
        return strText;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) {
        strText.append(buffer, n);
    }
    fclose(f);
    return strText;
}

// Splits at line feeds and marks a last line that lacks one: "a\nb" gives "a" and "b<no line
// feed>", so a truncated line cannot pass for a whole one. A text that ends in a line feed gives
// no empty extra entry.
std::vector<std::string> SplitLines(const std::string& strText) {
    std::vector<std::string> lines;
    size_t nStart = 0;
    while (nStart < strText.size()) {
        size_t nEnd = strText.find('\n', nStart);
        if (nEnd == std::string::npos) {
            lines.push_back(strText.substr(nStart) + "<no line feed>");
            break;
        }
        lines.push_back(strText.substr(nStart, nEnd - nStart));
        nStart = nEnd + 1;
    }
    return lines;
}

ULONG Ip(const char* pszDotted) { return inet_addr(pszDotted); }

// How many WSAStartup calls of the process are not yet balanced: counted by
// cleaning up until Winsock is down, then started again as often.
int WinsockStarts() {
    int nStarts = 0;
    // WSACleanup returns 0 as long as a start-up is outstanding and fails once none is left. With
    // three starts the loop counts 3 and the loop below makes three again. Winsock is down in
    // between, so no thread may be using sockets while this runs.
    while (WSACleanup() == 0) {
        ++nStarts;
    }
    for (int i = 0; i < nStarts; ++i) {
        WSADATA wsaData;
        WSAStartup(MAKEWORD(2, 2), &wsaData);
    }
    return nStarts;
}

// ---- Objhost: GetFactory and the object factory ----

TEST_F(HostKitTest, GetFactoryGivesTablesForKindsFiveAndEightOnly) {
    IObjectFactory* pObjects = kit.Objects();
    IMemoryFactory* pMemory = kit.Memory();
    ASSERT_NE(pObjects, nullptr);
    ASSERT_NE(pMemory, nullptr);
    // The two kinds must not share an object, since callers cast the pointer to different
    // interfaces.
    EXPECT_NE(static_cast<void*>(pObjects), static_cast<void*>(pMemory));
    EXPECT_EQ(kit.GetFactory(KIND_OBJECT_FACTORY), static_cast<void*>(pObjects)) << "the same factory every time";
    EXPECT_EQ(kit.GetFactory(KIND_MEMORY_FACTORY), static_cast<void*>(pMemory));
    EXPECT_EQ(pObjects->Initialize(), 1);
    EXPECT_EQ(pMemory->Initialize(), 1);

    // The neighbours of the two served kinds, negative numbers and one large value: each must give
    // null rather than some default table.
    for (int nKind : {0, 1, 2, 3, 4, 6, 7, 9, 10, -1, -5, 0x4009001}) {
        EXPECT_EQ(kit.GetFactory(nKind), nullptr) << "kind " << nKind;
    }
}

TEST_F(HostKitTest, CreateInstanceMakesOnlyWhatTheNamedLibraryKnows) {
    // Library names match without regard to case. An unknown type, an unknown library, an empty
    // name and a null name all give null instead of an object.
    struct Case {
        const char* pszModule;
        unsigned int nType;
        bool bMade;
    } cases[] = {
        {"Sundry.dll", OBJTYPE_HOST_RESOLVER, true},
        {"SUNDRY.DLL", OBJTYPE_HOST_RESOLVER, true},
        {"Sundry.dll", OBJTYPE_HOST_RESOLVER + 1, false},
        {"Sundry.dll", 0, false},
        {"NoSuchLibrary.dll", OBJTYPE_HOST_RESOLVER, false},
        {"kernel32.dll", OBJTYPE_HOST_RESOLVER, false},  // makes no objects for us
        {"", OBJTYPE_HOST_RESOLVER, false},
        {nullptr, OBJTYPE_HOST_RESOLVER, false},
    };
    IObjectFactory* pObjects = kit.Objects();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pszModule ? c.pszModule : "(null)") + " type " + std::to_string(c.nType));
        void* pObject = pObjects->CreateInstance(0, c.pszModule, c.nType);
        EXPECT_EQ(pObject != nullptr, c.bMade);
        if (pObject != nullptr) {
            EXPECT_EQ(static_cast<IHostResolver*>(pObject)->Initialize(), 1);
            EXPECT_EQ(pObjects->ReleaseInstance(pObject, 0), 1);
            // The address no longer belongs to an instance here, so ReleaseInstance must recognise
            // that and answer 0.
            EXPECT_EQ(pObjects->ReleaseInstance(pObject, 0), 0) << "released twice";
        }
    }
    // An address that CreateInstance never gave is refused in the same way, and so is null.
    int nForeign = 0;
    EXPECT_EQ(pObjects->ReleaseInstance(&nForeign, 0), 0);
    EXPECT_EQ(pObjects->ReleaseInstance(nullptr, 0), 0);
}

// ---- Objhost: MemoryFactory ----

TEST_F(HostKitTest, AllocAndFreeAreCounted) {
    IMemoryFactory* pMemory = kit.Memory();
    // Live blocks and allocations are compared with their values at the start, because other tests
    // share the counters. Bad frees and overruns are compared with 0 below, so a test that
    // provokes them has to call ResetCounts at its end.
    long nLive = kit.LiveBlocks();
    long nAllocs = kit.AllocCount();
    // Zero is included: even an empty request must give a block of its own that can be freed.
    const unsigned int sizes[] = {0, 1, 7, 64, 4096, 10240, 1u << 20};
    std::vector<void*> blocks;
    for (unsigned int nBytes : sizes) {
        void* pBlock = pMemory->Alloc(nullptr, nBytes);
        ASSERT_NE(pBlock, nullptr) << nBytes << " bytes";
        // Fills each block exactly to its requested size, which must not count as an overrun when
        // it is freed.
        memset(pBlock, 0x5A, nBytes);
        blocks.push_back(pBlock);
    }
    // A set drops repeated addresses, so equal sizes mean that no two blocks start at the same
    // place.
    EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).size(), blocks.size()) << "blocks overlap";
    EXPECT_EQ(kit.LiveBlocks(), nLive + static_cast<long>(blocks.size()));
    EXPECT_EQ(kit.AllocCount(), nAllocs + static_cast<long>(blocks.size()));

    void* pOwned = pMemory->Alloc(pMemory, 32);  // an owner tag changes nothing
    ASSERT_NE(pOwned, nullptr);
    EXPECT_EQ(pMemory->Free(pOwned), 1);
    for (void* pBlock : blocks) {
        EXPECT_EQ(pMemory->Free(pBlock), 1);
    }
    EXPECT_EQ(kit.LiveBlocks(), nLive);
    EXPECT_EQ(kit.BadFrees(), 0);
    EXPECT_EQ(kit.Overruns(), 0);
    // Null is refused with 0 but is not a bad free: the counter stays as it was.
    EXPECT_EQ(pMemory->Free(nullptr), 0) << "freeing null does nothing";
    EXPECT_EQ(kit.BadFrees(), 0);
}

TEST_F(HostKitTest, BadFreesAreCaughtWithoutHarm) {
    IMemoryFactory* pMemory = kit.Memory();
    int nOnStack = 0;
    void* pMalloced = malloc(16);
    // Each row describes one bad free. A row either passes an offset from a block of this test or
    // names a foreign pointer, which takes precedence over the offset.
    struct Case {
        const char* pszWhat;
        bool bFreeFirst;  // free the block once before the bad free
        int nOffset;      // the bad free passes block + offset
        void* pForeign;   // or this pointer, which Alloc never gave
    } cases[] = {
        {"double free", true, 0, nullptr},
        {"inside a live block", false, 4, nullptr},
        {"inside a freed block", true, 8, nullptr},
        {"stack address", false, 0, &nOnStack},
        {"malloc block", false, 0, pMalloced},
        {"wild address", false, 0, reinterpret_cast<void*>(0x10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        long nLive = kit.LiveBlocks();
        long nBad = kit.BadFrees();
        char* pBlock = static_cast<char*>(pMemory->Alloc(nullptr, 24));
        ASSERT_NE(pBlock, nullptr);
        if (c.bFreeFirst) {
            EXPECT_EQ(pMemory->Free(pBlock), 1);
        }
        // "inside a live block" passes pBlock + 4, while "double free" passes pBlock itself after
        // it has been freed once.
        void* pBad = c.pForeign != nullptr ? c.pForeign : pBlock + c.nOffset;
        EXPECT_EQ(pMemory->Free(pBad), 0);
        EXPECT_EQ(kit.BadFrees(), nBad + 1);
        // Where the block was not freed beforehand, the refused call must have left it alone: it
        // is still counted and can be freed properly. Both kinds of row end at nLive.
        if (!c.bFreeFirst) {
            EXPECT_EQ(kit.LiveBlocks(), nLive + 1) << "the real block stays live";
            EXPECT_EQ(pMemory->Free(pBlock), 1);
        }
        EXPECT_EQ(kit.LiveBlocks(), nLive);
        // Looks at the whole process heap, so damage that the refused free did elsewhere would be
        // found too.
        EXPECT_TRUE(HeapValidate(GetProcessHeap(), 0, nullptr)) << "heap damaged";
        // The factory must still serve requests after a bad free.
        void* pAfter = pMemory->Alloc(nullptr, 24);
        ASSERT_NE(pAfter, nullptr);
        EXPECT_EQ(pMemory->Free(pAfter), 1);
    }
    EXPECT_EQ(nOnStack, 0);
    free(pMalloced);
    kit.ResetCounts();  // the bad frees were this test's own
}

TEST_F(HostKitTest, WritingPastABlockIsReportedAtFree) {
    IMemoryFactory* pMemory = kit.Memory();
    // Overruns are counted per block, not per byte: 104 bytes into 100 add 1, just as 17 into 16
    // do. Filling a block exactly, 16 into 16, adds nothing.
    struct Case {
        unsigned int nBytes;
        unsigned int nWritten;
        long nOverruns;
    } cases[] = {{16, 16, 0}, {16, 17, 1}, {0, 1, 1}, {100, 104, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nWritten) + " bytes into " + std::to_string(c.nBytes));
        long nBefore = kit.Overruns();
        char* pBlock = static_cast<char*>(pMemory->Alloc(nullptr, c.nBytes));
        ASSERT_NE(pBlock, nullptr);
        // Writes outside the requested size on purpose. No row goes more than four bytes past the
        // end; keep new rows as small.
        memset(pBlock, 'x', c.nWritten);
        // An overrun is only reported: the block is freed all the same and the call returns 1.
        EXPECT_EQ(pMemory->Free(pBlock), 1);
        EXPECT_EQ(kit.Overruns(), nBefore + c.nOverruns);
    }
    kit.ResetCounts();
}

TEST_F(HostKitTest, FailsExactlyTheNthAllocation) {
    IMemoryFactory* pMemory = kit.Memory();
    // nNth counts from 1 and nFailing from 0, so {2, 4, 1} means that the second of four requests
    // fails. Only that one fails; the requests after it succeed again.
    struct Case {
        long nNth;
        int nAllocs;
        int nFailing;  // index of the failing Alloc, or -1
    } cases[] = {{1, 3, 0}, {2, 4, 1}, {5, 8, 4}, {0, 4, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("nth " + std::to_string(c.nNth));
        long nAllocs = kit.AllocCount();
        kit.FailAllocation(c.nNth);
        std::vector<void*> blocks;
        for (int i = 0; i < c.nAllocs; ++i) {
            void* pBlock = pMemory->Alloc(nullptr, 8);
            // Compares two truth values, so a failure at the wrong request and a missing failure
            // at the right one are both caught.
            EXPECT_EQ(pBlock == nullptr, i == c.nFailing) << "Alloc " << i;
            if (pBlock != nullptr) {
                blocks.push_back(pBlock);
            }
        }
        // For {5, 8, 4} seven blocks are made, and the counter rises by 7, not 8.
        EXPECT_EQ(kit.AllocCount(), nAllocs + static_cast<long>(blocks.size())) << "failures are not counted";
        for (void* pBlock : blocks) {
            pMemory->Free(pBlock);
        }
    }
    // Arms a failure and disarms it before any request. The five requests below go past the third,
    // so a failure left armed would show.
    kit.FailAllocation(3);
    kit.FailAllocation(0);
    std::vector<void*> blocks;
    for (int i = 0; i < 5; ++i) {
        blocks.push_back(pMemory->Alloc(nullptr, 8));
        EXPECT_NE(blocks.back(), nullptr) << "0 turns failing off";
    }
    for (void* pBlock : blocks) {
        pMemory->Free(pBlock);
    }
}

// Threads that free each other's blocks, as workers and the owner's thread do.
struct SharedSlots {
    static const int SLOTS = 64;
    static const int THREADS = 8;
    static const int ROUNDS = 8000;
    IMemoryFactory* pMemory;
    // Each slot holds a block that nobody is using, or null. Blocks change hands only through an
    // atomic exchange, so each one has a single owner at a time.
    void* volatile slots[SLOTS];
    std::atomic<int> nBadResults{0};
    std::atomic<int> nFailedAllocs{0};
};

// Makes a block, swaps it into a slot chosen by a pseudo-random number and frees the block it got
// in return. That block often comes from another thread. The exchange hands each block to one
// thread only, so each Free must return 1; the last blocks stay in the slots for the test to free.
DWORD WINAPI AllocFreeThread(void* pParam) {
    SharedSlots* pShared = static_cast<SharedSlots*>(pParam);
    // The seed differs per thread, so the threads do not walk through the same sizes and slots in
    // step.
    DWORD dwSeed = GetCurrentThreadId();
    for (int i = 0; i < SharedSlots::ROUNDS; ++i) {
        dwSeed = dwSeed * 1103515245u + 12345u;
        // Gives 4 to 303 bytes. The minimum of 4 leaves room for the size that is written into the
        // block below.
        unsigned int nBytes = 4 + (dwSeed >> 16) % 300;
        unsigned char* pBlock = static_cast<unsigned char*>(pShared->pMemory->Alloc(nullptr, nBytes));
        if (pBlock == nullptr) {
            ++pShared->nFailedAllocs;
            continue;
        }
        memcpy(pBlock, &nBytes, sizeof nBytes);
        void* pOld = InterlockedExchangePointer(
            const_cast<void**>(&pShared->slots[(dwSeed >> 8) % SharedSlots::SLOTS]), pBlock);
        // A slot used for the first time gives back null, which is not passed to Free.
        if (pOld != nullptr && pShared->pMemory->Free(pOld) != 1) {
            ++pShared->nBadResults;
        }
    }
    return 0;
}

TEST_F(HostKitTest, BlocksMadeAndFreedOnManyThreadsStayCounted) {
    SharedSlots shared;
    shared.pMemory = kit.Memory();
    for (auto& pSlot : shared.slots) {
        pSlot = nullptr;
    }
    long nLive = kit.LiveBlocks();
    long nAllocs = kit.AllocCount();
    HANDLE threads[SharedSlots::THREADS];
    for (HANDLE& hThread : threads) {
        hThread = CreateThread(nullptr, 0, AllocFreeThread, &shared, 0, nullptr);
        ASSERT_NE(hThread, nullptr);
    }
    // shared and the thread handles live on this stack, so the threads must be done before the
    // function goes on to its end.
    EXPECT_EQ(WaitForMultipleObjects(SharedSlots::THREADS, threads, TRUE, 120000), WAIT_OBJECT_0);
    for (HANDLE hThread : threads) {
        CloseHandle(hThread);
    }
    // At most one block per slot is left, 64 in all. They are freed here so that the live count
    // can return to its starting value.
    long nInSlots = 0;
    for (auto& pSlot : shared.slots) {
        if (pSlot != nullptr) {
            ++nInSlots;
            EXPECT_EQ(shared.pMemory->Free(pSlot), 1);
        }
    }
    EXPECT_EQ(shared.nFailedAllocs.load(), 0);
    EXPECT_EQ(shared.nBadResults.load(), 0);
    // Eight threads of 8000 rounds make 64000 allocations. Failed requests are not counted, so the
    // check above for none failing belongs to this one.
    EXPECT_EQ(kit.AllocCount(), nAllocs + SharedSlots::THREADS * SharedSlots::ROUNDS);
    EXPECT_GT(nInSlots, 0);
    EXPECT_EQ(kit.LiveBlocks(), nLive);
    EXPECT_EQ(kit.BadFrees(), 0);
}

// ---- Sundry: the logger ----

class RecordingSwitch : public ILogSwitch {
public:
    // Notes each level in the order of the calls, so a test can see how often the logger called as
    // well as with what.
    int SetLevel(int nLevel) override {
        levels.push_back(nLevel);
        return nLevel;
    }
    std::vector<int> levels;
};

// Gives each test a log file of its own, with any old one of that name removed first, so the lines
// read back are those of the running test.
class LoggerTest : public HostKitTest {
protected:
    void SetUp() override {
        HostKitTest::SetUp();
        strPath = TempPath("hostkit-log-");
        DeleteFileA(strPath.c_str());
        kit.SetLogFile(strPath.c_str());
    }
    void TearDown() override {
        // Logging is turned off before the file is deleted, so the kit is no longer directed at it
        // by then.
        kit.SetLogFile(nullptr);
        kit.ForgetSwitches();  // the test's switches end with it
        DeleteFileA(strPath.c_str());
    }
    // The file's lines without their time and thread fields.
    std::vector<std::string> Lines(std::vector<DWORD>* pThreads = nullptr) {
        std::vector<std::string> lines;
        for (const std::string& strLine : SplitLines(ReadFileText(strPath))) {
            // A line reads time, thread, rest, parted by single spaces. Only the rest is kept, as
            // the first two differ from run to run.
            size_t nTime = strLine.find(' ');
            // A missing first space is passed on as npos, so the one check below covers lines that
            // lack either space.
            size_t nThread = nTime == std::string::npos ? nTime : strLine.find(' ', nTime + 1);
            if (nThread == std::string::npos) {
                lines.push_back("<unframed> " + strLine);
                continue;
            }
            if (pThreads != nullptr) {
                // The thread field is decimal; strtoul stops at the space behind it.
                pThreads->push_back(strtoul(strLine.c_str() + nTime + 1, nullptr, 10));
            }
            lines.push_back(strLine.substr(nThread + 1));
        }
        return lines;
    }
    std::string strPath;
};

TEST_F(LoggerTest, WritesOneFramedLinePerWrite) {
    ILogger* pLogger = kit.Logger();
    ASSERT_NE(pLogger, nullptr);
    unsigned int nHandle = pLogger->RegisterName("HostKitWriter");
    ASSERT_NE(nHandle, 0u);
    // Level 128 is written as ERROR and 512 as TRACE, other levels as L and the number. A line
    // break inside the text becomes one space and those at its end are dropped. A null module name
    // reads as an empty one. The text is not a format: "%s %d" appears as it is.
    struct Case {
        int nLevel;
        const char* pszModule;
        const char* pszLine;
        const char* pszExpected;
    } cases[] = {
        // "『  Strand.dll』" in GBK
        {128, "\xA1\xBA  Strand.dll\xA1\xBB", "send failed\n", "ERROR HostKitWriter [\xA1\xBA  Strand.dll\xA1\xBB] send failed"},
        {512, "", "connected", "TRACE HostKitWriter [] connected"},
        {300, "m", "two\nparts\r\n", "L300 HostKitWriter [m] two parts"},
        {0, nullptr, "%s %d", "L0 HostKitWriter [] %s %d"},
        {-1, "m", "", "L-1 HostKitWriter [m] "},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        EXPECT_EQ(pLogger->Write(nHandle, c.pszModule, c.pszLine, c.nLevel), 1) << c.pszExpected;
        expected.push_back(c.pszExpected);
    }
    // An unknown handle returns 0, yet the line is still written, with a question mark for the
    // name, so it is expected in the file.
    EXPECT_EQ(pLogger->Write(nHandle + 1000, "m", "stray handle", 128), 0);
    expected.push_back("ERROR ? [m] stray handle");
    // Nothing is written in this case, so expected gets no entry for it.
    EXPECT_EQ(pLogger->Write(nHandle, "m", nullptr, 128), 0) << "no line to write";

    std::vector<DWORD> threads;
    // Comparing the whole vectors checks order and number as well as text, so an extra line fails
    // the test too.
    EXPECT_EQ(Lines(&threads), expected);
    for (DWORD dwThread : threads) {
        EXPECT_EQ(dwThread, GetCurrentThreadId());
    }

    kit.SetLogFile(nullptr);
    // The call still reports success when there is nowhere to write.
    EXPECT_EQ(pLogger->Write(nHandle, "m", "nowhere", 128), 1);
    EXPECT_EQ(Lines().size(), expected.size()) << "no file: no line";
}

TEST_F(LoggerTest, StderrGetsLinesWhenSwitchedOn) {
    std::string strErrPath = TempPath("hostkit-stderr-");
    HANDLE hErrFile = CreateFileA(strErrPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(hErrFile, INVALID_HANDLE_VALUE);
    HANDLE hOldErr = GetStdHandle(STD_ERROR_HANDLE);
    // This changes what later GetStdHandle calls give, not the C runtime's stderr. The old handle
    // is kept so it can be put back.
    SetStdHandle(STD_ERROR_HANDLE, hErrFile);
    // The file is off, so standard error is the only place a line can go.
    kit.SetLogFile(nullptr);

    ILogger* pLogger = kit.Logger();
    unsigned int nHandle = pLogger->RegisterName("HostKitStderr");
    kit.SetLogToStderr(1);
    pLogger->Write(nHandle, "m", "to stderr", 128);
    kit.SetLogToStderr(0);
    // Must leave no trace: the count of one line below fails if this text is written.
    pLogger->Write(nHandle, "m", "dropped", 128);

    // Put back before the file is closed, so the process is never left with a closed handle as its
    // standard error.
    SetStdHandle(STD_ERROR_HANDLE, hOldErr);
    CloseHandle(hErrFile);
    std::vector<std::string> lines = SplitLines(ReadFileText(strErrPath));
    DeleteFileA(strErrPath.c_str());
    ASSERT_EQ(lines.size(), 1u);
    // Searched for rather than compared, because the time and the thread stand in front. The
    // leading space ties the match to the start of the level field.
    EXPECT_NE(lines[0].find(" ERROR HostKitStderr [m] to stderr"), std::string::npos) << lines[0];
}

TEST_F(LoggerTest, SwitchesOfANameGetItsLevel) {
    ILogger* pLogger = kit.Logger();
    unsigned int nA = pLogger->RegisterName("HostKitA");
    unsigned int nB = pLogger->RegisterName("HostKitB");
    EXPECT_NE(nA, 0u);
    EXPECT_NE(nA, nB);
    EXPECT_EQ(pLogger->RegisterName("HostKitA"), nA) << "one handle per name";
    EXPECT_EQ(pLogger->RegisterName(nullptr), 0u);

    RecordingSwitch first, second, other, late, stray;
    EXPECT_EQ(pLogger->AttachSwitch(nA, &first), 1);
    // Attaching the same switch again succeeds but must not make it hear each level twice, which
    // the comparison of first.levels below would show.
    EXPECT_EQ(pLogger->AttachSwitch(nA, &first), 1);  // once is enough
    EXPECT_EQ(pLogger->AttachSwitch(nA, &second), 1);
    EXPECT_EQ(pLogger->AttachSwitch(nB, &other), 1);
    // 0 is what RegisterName gives for a null name, so it must not work as a handle.
    EXPECT_EQ(pLogger->AttachSwitch(0, &stray), 0);
    EXPECT_EQ(pLogger->AttachSwitch(nB + 1000, &stray), 0);
    EXPECT_EQ(pLogger->AttachSwitch(nA, nullptr), 0);
    EXPECT_TRUE(first.levels.empty()) << "no level until one is set";

    // Three rows go to HostKitA, so its switches must hear 512, 128 and 0 in that order, while
    // HostKitB's hears a single 0. HostKitNobody is not registered yet at this point; its level
    // has to be remembered by name.
    struct Case {
        const char* pszName;
        int nLevel;
    } cases[] = {{"HostKitA", 512}, {"HostKitA", 128}, {"HostKitB", 0}, {"HostKitNobody", 512}, {"HostKitA", 0}};
    std::vector<int> expectedA, expectedB;
    for (const Case& c : cases) {
        kit.SetSwitchLevel(c.pszName, c.nLevel);
        if (strcmp(c.pszName, "HostKitA") == 0) {
            expectedA.push_back(c.nLevel);
        } else if (strcmp(c.pszName, "HostKitB") == 0) {
            expectedB.push_back(c.nLevel);
        }
    }
    EXPECT_EQ(first.levels, expectedA);
    EXPECT_EQ(second.levels, expectedA);
    EXPECT_EQ(other.levels, expectedB);
    EXPECT_TRUE(stray.levels.empty());

    // A switch that comes after the level was set starts at it.
    EXPECT_EQ(pLogger->AttachSwitch(nA, &late), 1);
    // Only the last level is passed on, not the 512 and 128 that were set before it.
    EXPECT_EQ(late.levels, std::vector<int>{0});
    unsigned int nNobody = pLogger->RegisterName("HostKitNobody");
    RecordingSwitch newcomer;
    pLogger->AttachSwitch(nNobody, &newcomer);
    // The 512 was set before the name was registered and still reaches its first switch.
    EXPECT_EQ(newcomer.levels, std::vector<int>{512});

    kit.ForgetSwitches();
    kit.SetSwitchLevel("HostKitA", 128);
    EXPECT_EQ(first.levels, expectedA) << "forgotten switches are not called";
}

// What one writer thread needs. The test keeps one per thread in an array on its stack, which must
// outlive the threads.
struct WriterArgs {
    ILogger* pLogger;
    unsigned int nHandle;
    int nThread;
    static const int LINES = 250;
};

DWORD WINAPI WriterThread(void* pParam) {
    WriterArgs* pArgs = static_cast<WriterArgs*>(pParam);
    std::string strPadding(150, 'p');
    for (int i = 0; i < WriterArgs::LINES; ++i) {
        // Gives lines such as "t2 n17 ppp…", unique by thread and number. The long padding gives
        // interleaved writes room to show up in the middle of a line.
        std::string strLine = "t" + std::to_string(pArgs->nThread) + " n" + std::to_string(i) + " " + strPadding;
        pArgs->pLogger->Write(pArgs->nHandle, "mt", strLine.c_str(), 512);
    }
    return 0;
}

TEST_F(LoggerTest, ConcurrentWritersKeepTheirLinesWhole) {
    ILogger* pLogger = kit.Logger();
    unsigned int nHandle = pLogger->RegisterName("HostKitThreads");
    const int THREADS = 4;
    WriterArgs args[THREADS];
    HANDLE threads[THREADS];
    for (int t = 0; t < THREADS; ++t) {
        args[t] = WriterArgs{pLogger, nHandle, t};
        threads[t] = CreateThread(nullptr, 0, WriterThread, &args[t], 0, nullptr);
        ASSERT_NE(threads[t], nullptr);
    }
    EXPECT_EQ(WaitForMultipleObjects(THREADS, threads, TRUE, 60000), WAIT_OBJECT_0);
    for (HANDLE hThread : threads) {
        CloseHandle(hThread);
    }
    std::vector<std::string> lines = Lines();
    // Four threads of 250 lines make 1000. A line torn in two or run into another would change
    // this count or fail a check below.
    ASSERT_EQ(lines.size(), static_cast<size_t>(THREADS * WriterArgs::LINES));
    std::set<std::string> seen;
    const std::string strPrefix = "TRACE HostKitThreads [mt] ";
    const std::string strSuffix = " " + std::string(150, 'p');
    for (const std::string& strLine : lines) {
        ASSERT_EQ(strLine.compare(0, strPrefix.size(), strPrefix), 0) << strLine;
        // Must hold before the cut below: the length computed there is unsigned and would wrap
        // around if the line were shorter than prefix and suffix together.
        ASSERT_GT(strLine.size(), strPrefix.size() + strSuffix.size()) << strLine;
        ASSERT_EQ(strLine.substr(strLine.size() - strSuffix.size()), strSuffix) << strLine;
        // Cuts out the middle, such as "t2 n17". The set drops repeats, so equal sizes at the end
        // mean that no line was written twice.
        seen.insert(strLine.substr(strPrefix.size(), strLine.size() - strPrefix.size() - strSuffix.size()));
    }
    EXPECT_EQ(seen.size(), lines.size()) << "a line lost or doubled";
}

// ---- Sundry: the resolver ----

struct Answer {
    // Tells an answer with an empty address list from a failure. On success nError is 0, and on
    // failure ips is empty.
    bool bSuccess;
    std::vector<ULONG> ips;
    int nError;
    DWORD dwThread;
};

// Leaves out dwThread, so a recorded answer can be compared with one from Success or Failure,
// which put 0 there. Tests that care about the thread check it separately.
bool operator==(const Answer& a, const Answer& b) {
    return a.bSuccess == b.bSuccess && a.ips == b.ips && a.nError == b.nError;
}

// Lets the test framework print an answer in a failed comparison. inet_ntoa reuses its buffer, so
// each text goes to the stream before the next address is converted.
std::ostream& operator<<(std::ostream& os, const Answer& a) {
    if (!a.bSuccess) {
        return os << "fail " << a.nError;
    }
    os << "success {";
    for (ULONG ulIP : a.ips) {
        in_addr addr;
        addr.s_addr = ulIP;
        os << " " << inet_ntoa(addr);
    }
    return os << " }";
}

Answer Success(std::vector<ULONG> ips) { return Answer{true, ips, 0, 0}; }
Answer Failure(int nError) { return Answer{false, {}, nError, 0}; }

// Dispatches this thread's messages for about dwMs milliseconds.
void PumpFor(DWORD dwMs) {
    // The unsigned difference from this start value stays right even when GetTickCount wraps
    // around to 0.
    DWORD dwStart = GetTickCount();
    // The body runs at least once, so PumpFor(0) empties the queue once and returns without
    // waiting.
    do {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageA(&msg);
        }
        if (dwMs > 0) {
            // Sleeps up to 10 milliseconds but wakes early for a message, so the loop neither
            // spins nor delays an answer much.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        }
    } while (GetTickCount() - dwStart < dwMs);
}

// Records answers from whichever thread they come on. The critical section guards the list; the
// event only wakes a waiter, and the number of recorded answers decides whether the wait is over.
class RecordingLookupHandler : public IHostLookupHandler {
public:
    RecordingLookupHandler() : m_hAnswered(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {
        InitializeCriticalSection(&m_cs);
    }
    ~RecordingLookupHandler() override {
        CloseHandle(m_hAnswered);
        DeleteCriticalSection(&m_cs);
    }
    int Initialize() override { return 1; }
    int OnHostLookupSuccess(const ULONG* pIPs, int nIPNum) override {
        std::vector<ULONG> ips;
        for (int i = 0; i < nIPNum; ++i) {
            // Copied one by one, so the record does not depend on the caller's array after the
            // callback has returned.
            ips.push_back(pIPs[i]);
        }
        Record(Answer{true, ips, 0, GetCurrentThreadId()});
        return 1;
    }
    int OnHostLookupFail(int nError) override {
        Record(Answer{false, {}, nError, GetCurrentThreadId()});
        return 1;
    }
    // Returns a copy, so a test can look through the answers without holding the lock while more
    // arrive.
    std::vector<Answer> Answers() {
        EnterCriticalSection(&m_cs);
        std::vector<Answer> copy = m_answers;
        LeaveCriticalSection(&m_cs);
        return copy;
    }
    // Answers come through the asking thread's message loop: pumps it.
    bool WaitFor(size_t nAnswers, DWORD dwTimeout = 10000) {
        DWORD dwStart = GetTickCount();
        // The count is checked again after each wake-up, whatever caused it. One signal can
        // therefore stand for several answers without any being missed.
        while (Answers().size() < nAnswers) {
            if (GetTickCount() - dwStart > dwTimeout) {
                return false;
            }
            PumpFor(0);
            // Wakes for a recorded answer, for a message or after 50 milliseconds. Messages must
            // count too, because an answer for this thread exists only as a message until it is
            // dispatched.
            MsgWaitForMultipleObjects(1, &m_hAnswered, FALSE, 50, QS_ALLINPUT);
        }
        return true;
    }
    // Runs inside the callback, after the answer is recorded.
    std::function<void()> during;

private:
    void Record(const Answer& answer) {
        EnterCriticalSection(&m_cs);
        m_answers.push_back(answer);
        LeaveCriticalSection(&m_cs);
        // Runs outside the lock, since a hook may sleep while another thread calls Answers, as in
        // ReleaseWaitsForACallbackInProgress. The answer can thus be seen before the hook has
        // finished.
        if (during) {
            during();
        }
        SetEvent(m_hAnswered);
    }
    CRITICAL_SECTION m_cs;
    HANDLE m_hAnswered;
    std::vector<Answer> m_answers;
};

// The resolver as the module reaches it: IHostResolver at the object's
// start, IHostResolverEvents right after it.
IHostResolver* AsResolver(void* pObject) { return static_cast<IHostResolver*>(pObject); }
// A cast from void* cannot adjust the address, so the step to the second interface is made by
// hand: 4 bytes on a 32-bit build. It holds as long as the first interface takes up just its table
// pointer.
IHostResolverEvents* AsEvents(void* pObject) {
    return reinterpret_cast<IHostResolverEvents*>(static_cast<char*>(pObject) + sizeof(void*));
}

// Gives each test a new resolver and checks afterwards that the resolvers have undone their own
// Winsock start-ups.
class ResolverTest : public HostKitTest {
protected:
    void SetUp() override {
        HostKitTest::SetUp();
        // Counted before the resolver exists, so any start-up it makes shows as a difference
        // later.
        nWinsockStarts = WinsockStarts();
        pObject = kit.Objects()->CreateInstance(0, "Sundry.dll", OBJTYPE_HOST_RESOLVER);
        ASSERT_NE(pObject, nullptr);
    }
    void TearDown() override {
        // The resolver has to be gone before the count below, or a start-up its worker still holds
        // would look like a leak.
        Release();
        kit.SetHostsOverride(nullptr);
        EXPECT_EQ(WinsockStarts(), nWinsockStarts) << "the resolvers left Winsock started";
    }
    // Does nothing when pObject is null, so a test may release early and TearDown can call this
    // again.
    void Release() {
        if (pObject != nullptr) {
            EXPECT_EQ(kit.Objects()->ReleaseInstance(pObject, 0), 1);
            pObject = nullptr;
        }
    }
    // The handler is set before the lookup is made, so it is in place when the answer comes. The
    // calling thread has to pump messages afterwards to receive it.
    void Ask(RecordingLookupHandler* pHandler, const char* pszHost) {
        EXPECT_EQ(AsEvents(pObject)->SetLookupHandler(pHandler, 0), 1);
        EXPECT_EQ(AsResolver(pObject)->Lookup(pszHost), 1);
    }
    void* pObject = nullptr;
    int nWinsockStarts = 0;
};

// Between them the lines cover the format: an address, "-" for no addresses, or "!" with an error
// code, then one or more names. Spaces and tabs part the fields, "#" starts a comment, and the
// last line needs no line feed. Names ignore case, so MULTI.TEST adds a third address to
// multi.test.
const char HOSTS[] =
    "# fixed answers for the tests\n"
    "10.1.2.3 multi.test\n"
    "10.1.2.4\tmulti.test   # a second address\n"
    "192.168.7.9 MULTI.TEST\r\n"
    "- empty.test\n"
    "!11004 nodata.test\n"
    "!10060 timeout.test other.test\n"
    "\n"
    "10.9.9.9 255.255.255.254\n"
    "   \t\n"
    "127.0.0.9 shadowed.localhost";

TEST_F(ResolverTest, AnswersEachLookupOnceOnTheThreadThatAsked) {
    ASSERT_EQ(kit.SetHostsOverride(HOSTS), 1);
    // The expected answers stand in the order of asking, and the loop below compares them by
    // index. A null host is accepted by Lookup too and fails only through the callback.
    struct Case {
        const char* pszHost;
        Answer expected;
    } cases[] = {
        {"localhost", Success({Ip("127.0.0.1")})},  // not listed: resolved for real
        {"127.0.0.1", Success({Ip("127.0.0.1")})},
        {"255.255.255.255", Success({0xFFFFFFFFu})},  // numeric, although inet_addr refuses it
        {"multi.test", Success({Ip("10.1.2.3"), Ip("10.1.2.4"), Ip("192.168.7.9")})},
        {"Multi.Test", Success({Ip("10.1.2.3"), Ip("10.1.2.4"), Ip("192.168.7.9")})},
        {"empty.test", Success({})},
        {"nodata.test", Failure(11004)},
        {"timeout.test", Failure(10060)},
        {"OTHER.test", Failure(10060)},
        {"255.255.255.254", Success({Ip("10.9.9.9")})},  // a dotted text can be overridden too
        {"shadowed.localhost", Success({Ip("127.0.0.9")})},
        {nullptr, Failure(WSAEINVAL)},
    };
    const size_t nCases = sizeof cases / sizeof cases[0];
    long nCount = kit.LookupCount();
    RecordingLookupHandler handler;
    for (const Case& c : cases) {
        Ask(&handler, c.pszHost);  // all asked at once, answered in order
    }
    // Not inside Lookup, not from the worker: only this thread's loop delivers.
    Sleep(300);
    EXPECT_TRUE(handler.Answers().empty()) << "an answer came without this thread's message loop";
    ASSERT_TRUE(handler.WaitFor(nCases));
    // Keeps pumping after the last expected answer, so that a repeated one would raise the count.
    PumpFor(200);
    std::vector<Answer> answers = handler.Answers();
    ASSERT_EQ(answers.size(), nCases) << "one answer per lookup";
    for (size_t i = 0; i < nCases; ++i) {
        EXPECT_EQ(answers[i], cases[i].expected) << (cases[i].pszHost ? cases[i].pszHost : "(null)");
        EXPECT_EQ(answers[i].dwThread, GetCurrentThreadId());
    }
    // Failed lookups and the null host count as well: the number rises by one for each row.
    EXPECT_EQ(kit.LookupCount(), nCount + static_cast<long>(nCases));
    EXPECT_EQ(AsResolver(pObject)->Initialize(), 1);
}

TEST_F(ResolverTest, OverrideIsReplacedOnlyByAWellFormedText) {
    ASSERT_EQ(kit.SetHostsOverride("10.0.0.7 localhost\n"), 1);
    const char* malformed[] = {
        "10.0.0.1\n",                      // no name
        "10.0.0 a.test\n",                 // three parts
        "10.0.0.256 a.test\n",             // part out of range
        "1.2.3.4.5 a.test\n",              // five parts
        "a.b.c.d a.test\n",                // no address
        "10.0.0.-1 a.test\n",
        "! a.test\n",                      // no code
        "!12x a.test\n",
        "!99999999999 a.test\n",           // code out of range
        "- a.test\n10.0.0.1 a.test\n",     // answers none and one
        "!5 a.test\n!6 a.test\n",          // fails twice
        "10.0.0.1 a.test\n!5 A.TEST\n",    // answers and fails
        "10.0.0.1 good.test\n-\n",         // a bad line spoils the whole text
    };
    for (const char* pszText : malformed) {
        EXPECT_EQ(kit.SetHostsOverride(pszText), 0) << pszText;
    }
    RecordingLookupHandler handler;
    // The handler is used for all three lookups and keeps its answers, so the waits ask for 1, 2
    // and 3 and the checks read one index further each time.
    Ask(&handler, "localhost");
    ASSERT_TRUE(handler.WaitFor(1));
    EXPECT_EQ(handler.Answers()[0], Success({Ip("10.0.0.7")})) << "the previous override stays";

    ASSERT_EQ(kit.SetHostsOverride(nullptr), 1);
    Ask(&handler, "localhost");
    ASSERT_TRUE(handler.WaitFor(2));
    EXPECT_EQ(handler.Answers()[1], Success({Ip("127.0.0.1")})) << "null clears it";

    // Makes localhost fail first. If the empty text on the next line changed nothing, the lookup
    // would give 11001 instead of 127.0.0.1.
    ASSERT_EQ(kit.SetHostsOverride("!11001 localhost"), 1);
    ASSERT_EQ(kit.SetHostsOverride(""), 1);  // empty: nothing listed
    Ask(&handler, "localhost");
    ASSERT_TRUE(handler.WaitFor(3));
    EXPECT_EQ(handler.Answers()[2], Success({Ip("127.0.0.1")}));
}

TEST_F(ResolverTest, HandlerSetLastGetsTheAnswer) {
    ASSERT_EQ(kit.SetHostsOverride("10.4.4.4 a.test\n10.5.5.5 b.test\n"), 1);
    RecordingLookupHandler first, second;
    // Inside the first answer's callback, another handler takes over.
    first.during = [&] {
        // The answer is already recorded when the hook runs, so the first one sees a count of 1.
        // The check keeps a later answer from asking again.
        if (first.Answers().size() == 1) {
            Ask(&second, "b.test");
        }
    };
    Ask(&first, "a.test");
    ASSERT_TRUE(first.WaitFor(1));
    ASSERT_TRUE(second.WaitFor(1));
    // Leaves time for an answer that went to the wrong handler or came twice.
    PumpFor(100);
    EXPECT_EQ(first.Answers().size(), 1u);
    ASSERT_EQ(second.Answers().size(), 1u);
    EXPECT_EQ(second.Answers()[0], Success({Ip("10.5.5.5")}));
    // Released while both handlers still exist. TearDown then finds a null pointer and releases
    // nothing.
    Release();
}

TEST_F(ResolverTest, HandlerMayReleaseTheResolverInsideItsCallback) {
    // One row for each way an answer can come: with addresses, with none and as a failure. The
    // release must work from inside each of them.
    struct Case {
        const char* pszHosts;
        Answer expected;
    } cases[] = {
        {"10.7.7.7 inside.test", Success({Ip("10.7.7.7")})},
        {"- inside.test", Success({})},
        {"!11001 inside.test", Failure(11001)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszHosts);
        ASSERT_EQ(kit.SetHostsOverride(c.pszHosts), 1);
        // The first round uses the resolver from SetUp. In each later round the handler has
        // released the previous one, so a new one is made.
        if (pObject == nullptr) {
            pObject = kit.Objects()->CreateInstance(0, "Sundry.dll", OBJTYPE_HOST_RESOLVER);
            ASSERT_NE(pObject, nullptr);
        }
        RecordingLookupHandler handler;
        // Starting at -1 shows a hook that never ran, as the calls in it are checked for 1 and 0.
        int nReleaseResult = -1;
        int nLookupAfter = -1;
        // The hook needs its own copy of the pointer, because pObject is set to null before the
        // answer is delivered.
        void* pInside = pObject;
        handler.during = [&] {
            nReleaseResult = kit.Objects()->ReleaseInstance(pInside, 0);
            // What the handler still holds is not yet freed, and refuses work.
            nLookupAfter = AsResolver(pInside)->Lookup("inside.test");
        };
        Ask(&handler, "inside.test");
        Ask(&handler, "inside.test");  // queued behind: never answered
        pObject = nullptr;             // the handler releases it
        ASSERT_TRUE(handler.WaitFor(1));
        EXPECT_EQ(nReleaseResult, 1);
        EXPECT_EQ(nLookupAfter, 0);
        // Gives the second, queued lookup time to be answered if the release had failed to cancel
        // it.
        PumpFor(200);
        std::vector<Answer> answers = handler.Answers();
        ASSERT_EQ(answers.size(), 1u) << "nothing after the release";
        EXPECT_EQ(answers[0], c.expected);
        EXPECT_EQ(WinsockStarts(), nWinsockStarts) << "the worker ended inside the release";
    }
}

// A thread of its own that asks and pumps; each answer is recorded with
// the thread it came on.
struct AskingThread {
    void* pObject;
    RecordingLookupHandler* pHandler;
    const char* pszHost;
    int nLookups;
    DWORD dwPumpMs;
    // Written by the thread itself, so read it only after waiting for the thread to end.
    DWORD dwThread = 0;
    // Asks nLookups times, then pumps for dwPumpMs milliseconds and ends. The lookups are made
    // here because answers go to the thread that asked. The struct and its handler must outlive
    // the thread.
    static DWORD WINAPI Main(void* pParam) {
        AskingThread* pThis = static_cast<AskingThread*>(pParam);
        pThis->dwThread = GetCurrentThreadId();
        for (int i = 0; i < pThis->nLookups; ++i) {
            AsEvents(pThis->pObject)->SetLookupHandler(pThis->pHandler, 0);
            AsResolver(pThis->pObject)->Lookup(pThis->pszHost);
        }
        PumpFor(pThis->dwPumpMs);
        return 0;
    }
};

TEST_F(ResolverTest, EachThreadHearsItsOwnLookups) {
    ASSERT_EQ(kit.SetHostsOverride("10.3.3.3 there.test\n10.6.6.6 here.test\n10.2.2.2 gone.test\n"), 1);
    RecordingLookupHandler handler;  // one handler per resolver: it tells the answers apart by address
    AskingThread other{pObject, &handler, "there.test", 2, 1500};
    // This one ends without pumping: its answer has nobody to go to.
    AskingThread leaver{pObject, &handler, "gone.test", 1, 0};
    HANDLE hLeaver = CreateThread(nullptr, 0, AskingThread::Main, &leaver, 0, nullptr);
    ASSERT_NE(hLeaver, nullptr);
    // The thread is gone before the others ask, so its answer cannot reach it any more.
    EXPECT_EQ(WaitForSingleObject(hLeaver, 10000), WAIT_OBJECT_0);
    CloseHandle(hLeaver);
    HANDLE hOther = CreateThread(nullptr, 0, AskingThread::Main, &other, 0, nullptr);
    ASSERT_NE(hOther, nullptr);
    Ask(&handler, "here.test");
    // Two answers from the other thread and one from this one. The lookup of gone.test must not
    // add a fourth.
    ASSERT_TRUE(handler.WaitFor(3));
    // The other thread has to be finished before other.dwThread is read below.
    EXPECT_EQ(WaitForSingleObject(hOther, 10000), WAIT_OBJECT_0);
    CloseHandle(hOther);
    PumpFor(100);
    std::vector<Answer> answers = handler.Answers();
    ASSERT_EQ(answers.size(), 3u);
    int nThere = 0;
    for (const Answer& a : answers) {
        ASSERT_EQ(a.ips.size(), 1u);
        if (a.ips[0] == Ip("10.6.6.6")) {
            EXPECT_EQ(a.dwThread, GetCurrentThreadId());
        } else {
            EXPECT_EQ(a, Success({Ip("10.3.3.3")}));
            EXPECT_EQ(a.dwThread, other.dwThread);
            ++nThere;
        }
    }
    EXPECT_EQ(nThere, 2);
}

TEST_F(ResolverTest, ReleaseWaitsForACallbackInProgress) {
    ASSERT_EQ(kit.SetHostsOverride("10.8.8.8 slow.test"), 1);
    RecordingLookupHandler handler;
    // Set on the asking thread and read on this one, hence atomic.
    std::atomic<bool> bLeft{false};
    handler.during = [&] {
        Sleep(300);
        bLeft = true;
    };
    // Asked and answered on another thread, released from this one.
    AskingThread asker{pObject, &handler, "slow.test", 3, 2000};
    HANDLE hAsker = CreateThread(nullptr, 0, AskingThread::Main, &asker, 0, nullptr);
    ASSERT_NE(hAsker, nullptr);
    DWORD dwStart = GetTickCount();
    // Waits without pumping, since the callback runs on the other thread. The answer is visible as
    // soon as it is recorded, while the hook still sleeps for 300 milliseconds.
    while (handler.Answers().empty() && GetTickCount() - dwStart < 10000) {
        Sleep(1);
    }
    ASSERT_EQ(handler.Answers().size(), 1u);
    Release();  // while the first callback sleeps
    EXPECT_TRUE(bLeft.load()) << "ReleaseInstance returned during the callback";
    EXPECT_EQ(WinsockStarts(), nWinsockStarts) << "the worker's start-up is balanced on return";
    // The asking thread goes on pumping after the release, which gives a stray callback the chance
    // to show up in the last check. It also uses objects on this stack, so it must end first.
    EXPECT_EQ(WaitForSingleObject(hAsker, 10000), WAIT_OBJECT_0);
    CloseHandle(hAsker);
    EXPECT_EQ(handler.Answers().size(), 1u) << "no callback after ReleaseInstance";
}

// Stands in for CreateWindowExA through a patched import. Parameters and calling convention must
// match exactly, as the call is made through the real function's type.
HWND WINAPI NoWindow(DWORD, LPCSTR, LPCSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

// Refuses the post as a full message queue would, with FALSE and an error code.
BOOL WINAPI NoPost(HWND, UINT, WPARAM, LPARAM) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
}

// When the asking thread's window cannot be had, or its queue refuses the
// answer, the worker answers on its own thread: late and elsewhere, never lost.
TEST_F(ResolverTest, WithoutTheAskingThreadsWindowTheWorkerAnswers) {
    ASSERT_EQ(kit.SetHostsOverride("10.1.1.1 a.test\n"), 1);
    struct Case {
        const char* pszName;
        const char* pszImport;
        void* pReplacement;
    } cases[] = {
        {"no window for a new thread", "CreateWindowExA", reinterpret_cast<void*>(&NoWindow)},
        {"the answer's post refused", "PostMessageA", reinterpret_cast<void*>(&NoPost)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Changes only the import that Sundry.dll uses. The object is declared inside the loop, so
        // each row has just its own function replaced.
        strandtest::IatPatch patch(GetModuleHandleA("Sundry.dll"), "user32.dll", c.pszImport, c.pReplacement);
        ASSERT_TRUE(patch.Applied());
        RecordingLookupHandler handler;
        // A thread of its own: it has no window yet, so one is asked for.
        AskingThread asker{pObject, &handler, "a.test", 1, 1000};
        HANDLE hAsker = CreateThread(nullptr, 0, AskingThread::Main, &asker, 0, nullptr);
        ASSERT_NE(hAsker, nullptr);
        // The thread pumps for about a second before it ends, and that is the time the worker has
        // to deliver its answer. It must also end before asker.dwThread is read.
        EXPECT_EQ(WaitForSingleObject(hAsker, 10000), WAIT_OBJECT_0);
        CloseHandle(hAsker);
        std::vector<Answer> answers = handler.Answers();
        ASSERT_EQ(answers.size(), 1u) << "exactly one answer";
        EXPECT_EQ(answers[0], Success({Ip("10.1.1.1")}));
        EXPECT_NE(answers[0].dwThread, asker.dwThread) << "the worker's thread";
    }
}

TEST_F(ResolverTest, ReleaseOfAnUnusedResolverStartsNothing) {
    // Made in SetUp and never asked: no thread, no Winsock start to balance.
    RecordingLookupHandler handler;
    // Setting a handler is not a lookup yet, so it must not start the worker either.
    EXPECT_EQ(AsEvents(pObject)->SetLookupHandler(&handler, 0), 1);
    Release();
    EXPECT_EQ(WinsockStarts(), nWinsockStarts);
    EXPECT_TRUE(handler.Answers().empty());
}

// ---- Sundry: settings read at load ----

// Run only as the child of SettingsFromTheEnvironmentApplyAtLoad.
TEST(HostKitChild, UsesTheSettingsOfItsEnvironment) {
    // In an ordinary run the variable is not set and the test is skipped. Only the parent test
    // sets it, for the child it starts.
    if (strandtest::Env("HOSTKIT_CHILD") != "1") {
        GTEST_SKIP() << "runs as a child process of HostKitLoad";
    }
    const Kit& kit = TheKit();
    ASSERT_TRUE(kit.Complete());
    ILogger* pLogger = kit.Logger();
    pLogger->Write(pLogger->RegisterName("HostKitChild"), "child", "written by the child", 512);

    void* pObject = kit.Objects()->CreateInstance(0, "Sundry.dll", OBJTYPE_HOST_RESOLVER);
    ASSERT_NE(pObject, nullptr);
    RecordingLookupHandler handler;
    AsEvents(pObject)->SetLookupHandler(&handler, 0);
    AsResolver(pObject)->Lookup("env.test");
    AsResolver(pObject)->Lookup("gone.test");
    // The result is kept and the resolver released before it is asserted. A failed assertion
    // returns at once and would otherwise leave a resolver that still knows a handler on this
    // stack.
    bool bAnswered = handler.WaitFor(2);
    kit.Objects()->ReleaseInstance(pObject, 0);
    ASSERT_TRUE(bAnswered);
    EXPECT_EQ(handler.Answers()[0], Success({Ip("10.20.30.40"), Ip("10.20.30.41")}));
    EXPECT_EQ(handler.Answers()[1], Failure(11001));
}

TEST_F(HostKitTest, SettingsFromTheEnvironmentApplyAtLoad) {
    std::string strHosts = TempPath("hostkit-hosts-");
    std::string strLog = TempPath("hostkit-envlog-");
    // The kit might add to an existing file, and the check below expects exactly one line.
    DeleteFileA(strLog.c_str());
    FILE* f = fopen(strHosts.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("10.20.30.40 env.test\n10.20.30.41 env.test\n!11001 gone.test\n", f);
    fclose(f);

    char szExe[MAX_PATH];
    GetModuleFileNameA(nullptr, szExe, MAX_PATH);
    // The path is put in quotes because it may contain spaces. The filter makes the child run only
    // its own test and not start another child.
    std::string strCommand = std::string("\"") + szExe + "\" --gtest_filter=HostKitChild.*";
    // Set in this process because CreateProcessA is given no environment block below, so the child
    // receives a copy of this one.
    SetEnvironmentVariableA("HOSTKIT_CHILD", "1");
    SetEnvironmentVariableA("SUNDRY_HOSTS", strHosts.c_str());
    SetEnvironmentVariableA("SUNDRY_LOG_FILE", strLog.c_str());
    SetEnvironmentVariableA("SUNDRY_LOG_STDERR", "0");
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    BOOL bStarted = CreateProcessA(szExe, &strCommand[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    // Removed as soon as the child has its copy and before any assertion can return, so later
    // tests in this process do not see them. A null value deletes a variable.
    for (const char* pszName : {"HOSTKIT_CHILD", "SUNDRY_HOSTS", "SUNDRY_LOG_FILE", "SUNDRY_LOG_STDERR"}) {
        SetEnvironmentVariableA(pszName, nullptr);
    }
    ASSERT_TRUE(bStarted);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    // Starts as a failure, so the test does not pass if the exit code cannot be read. A child
    // still running after the timeout gives a value other than 0 too.
    DWORD dwExit = 1;
    GetExitCodeProcess(pi.hProcess, &dwExit);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(dwExit, 0u) << "the child's checks failed";

    std::vector<std::string> lines = SplitLines(ReadFileText(strLog));
    // The child writes a single line. Finding it here shows that the log file named in the
    // environment was in use without a call to SetLogFile.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" TRACE HostKitChild [child] written by the child"), std::string::npos) << lines[0];
    DeleteFileA(strHosts.c_str());
    DeleteFileA(strLog.c_str());
}

}  // namespace
