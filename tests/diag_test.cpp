// Debug ini switches, the debug-line writer, CLogSwitch and StringCheck.
#include <gtest/gtest.h>

#include <cstdio>

#include "diag/DebugLog.h"
#include "diag/LogSwitch.h"
#include "tests/support/TestSupport.h"

using namespace strandtest;

// Builds the expected path from the executable's own name, so the check holds in whatever folder
// the tests run.
TEST(DebugIni, PathIsBesideTheExecutable)
{
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::string expected(exe);
    // Cuts after the last backslash and keeps it: C:\bin\t.exe becomes C:\bin\, so the relative
    // part can be appended without adding a separator.
    expected.resize(expected.rfind('\\') + 1);
    expected += "Config\\Original\\MarlinDebug.ini";
    EXPECT_EQ(std::string(GetDebugIniPath()), expected);
    // Compares the two pointers, not the text behind them, so a getter that handed out a new
    // buffer per call would fail here.
    EXPECT_EQ(GetDebugIniPath(), GetDebugIniPath()) << "computed once, the same buffer";
}

// A missing file, section or key reads as 0, and a nonzero value is reduced to 1: both -1 and 7 in
// the rows are expected back as 1.
TEST(DebugIni, SwitchValues)
{
    struct Row {
        const char* content;  // null: no file at all
        int trace;
        int error;
    } rows[] = {
        {nullptr, 0, 0},
        {"[OTHER]\nShowTraceInfo=1\n", 0, 0},
        {"[TCPCLIENT]\nShowTraceInfo=0\nShowErrorInfo=0\n", 0, 0},
        {"[TCPCLIENT]\nShowTraceInfo=1\n", 1, 0},
        {"[TCPCLIENT]\nShowTraceInfo=-1\nShowErrorInfo=-1\n", 1, 1},
        {"[TCPCLIENT]\nShowErrorInfo=7\n", 0, 1},
    };
    for (const Row& row : rows) {
        // Scoped to one pass of the loop, so a row's DebugIni is destroyed before the next row
        // makes its own. It stays empty for the row without a file.
        std::unique_ptr<DebugIni> ini;
        if (row.content != nullptr) ini.reset(new DebugIni(row.content));
        EXPECT_EQ(ReadDebugSwitch("TCPCLIENT", "ShowTraceInfo"), row.trace) << (row.content ? row.content : "no file");
        EXPECT_EQ(ReadDebugSwitch("TCPCLIENT", "ShowErrorInfo"), row.error) << (row.content ? row.content : "no file");
    }
}

// Follows the text through two cuts. The 2000 characters are first formatted down to 1023; the
// 16-character prefix would then make 1039, so the finished line is cut to 1023 again and loses
// characters at its end, not its prefix.
TEST(DebugLine, LongMessageIsOneLineCutAt1023)
{
    DebugCapture capture;
    std::string message(2000, 'x');
    char buffer[DEBUG_LINE_SIZE];
    FormatDebugMessage(buffer, "%s", message.c_str());
    EXPECT_EQ(strlen(buffer), 1023u);
    WriteDebugLine("TRACE:NetClient %s", buffer);
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 1023u);
    EXPECT_EQ(lines[0].substr(0, 16), "TRACE:NetClient ");
}

// Takes one client through connecting, an echoed byte, disconnecting and release while the capture
// is open, so a line written at one of these steps without an ini would show up.
TEST(DebugLine, NoIniNoLines)
{
    DebugCapture capture;
    TcpServer echo(TcpServer::Echo);
    RecordingHandler handler;
    INetSocket* client = Create(OBJTYPE_TCP_CLIENT);
    ASSERT_NE(client, nullptr);
    client->Create(nullptr, &handler);
    client->Connect(Loopback(), echo.Port());
    ASSERT_TRUE(PumpUntil([&] { return handler.Count(Event::Success) == 1; }));
    client->Send("a", 1);
    ASSERT_TRUE(PumpUntil([&] { return handler.Received() == "a"; }));
    client->Disconnect();
    // Waits for the client's thread to end before the capture is read, so lines from the shutdown
    // would be seen too.
    ASSERT_TRUE(PumpUntil([&] { return client->IsThreadQuit() == 1; }));
    client->Release();
    EXPECT_TRUE(capture.Lines().empty());
}

// ShowErrorInfo is 0 here and the ERROR line is still expected, because ShowTraceInfo=1 is enough
// to let error lines through.
TEST(DebugLine, TraceKeyAlsoSwitchesErrorLines)
{
    DebugIni ini("[TCPCLIENT]\nShowErrorInfo=0\nShowTraceInfo=1\n");
    DebugCapture capture;
    INetSocket* client = Create(OBJTYPE_TCP_CLIENT);
    ASSERT_NE(client, nullptr);
    char host[] = "example.invalid";
    EXPECT_EQ(client->Connect(host, 80), 0);  // before Create: an error line
    client->Release();
    EXPECT_TRUE(capture.Contains("TRACE:NetClient connect with string host example.invalid:80\n"));
    EXPECT_TRUE(capture.Contains("ERROR:NetClient status error to connect 0\n"));
}

// A line passes when the switch level reaches the line's own level: 0 lets nothing through, 128
// only the error line, 512 both.
TEST(LogSwitch, LevelsGateLines)
{
    LogFile log;
    CLogSwitch logSwitch;
    logSwitch.RegisterSwitch("DiagTestSwitch");
    logSwitch.SetModuleText("diag-module");
    struct Row {
        int level;
        bool error;
        bool trace;
    } rows[] = {{0, false, false}, {128, true, false}, {512, true, true}};
    for (const Row& row : rows) {
        SetSwitchLevel("DiagTestSwitch", row.level);
        EXPECT_EQ(logSwitch.GetLevel(), row.level);
        // The level is part of the text because the log keeps the lines of earlier passes;
        // "error-at-128" left by the second row can't be mistaken for "error-at-512".
        std::string errorText = "error-at-" + std::to_string(row.level);
        std::string traceText = "trace-at-" + std::to_string(row.level);
        logSwitch.WriteLogLine(LOG_LEVEL_ERROR, "%s\n", errorText.c_str());
        logSwitch.WriteLogLine(LOG_LEVEL_TRACE, "%s\n", traceText.c_str());
        std::string text = log.Text();
        EXPECT_EQ(text.find(errorText) != std::string::npos, row.error) << text;
        EXPECT_EQ(text.find(traceText) != std::string::npos, row.trace) << text;
    }
    EXPECT_NE(log.Text().find("diag-module"), std::string::npos);
}

// Without RegisterSwitch even an error line must not reach the log.
TEST(LogSwitch, UnregisteredSwitchHandsOverNothing)
{
    LogFile log;
    CLogSwitch logSwitch;
    logSwitch.WriteLogLine(LOG_LEVEL_ERROR, "never-seen\n");
    EXPECT_EQ(log.Text().find("never-seen"), std::string::npos);
}

TEST(StringCheck, LimitsAndLines)
{
    LogFile log;
    CLogSwitch logSwitch;
    logSwitch.RegisterSwitch("StringCheckSwitch");
    // The failure lines are written only when the switch lets errors through, so the level must be
    // set before the first check.
    SetSwitchLevel("StringCheckSwitch", LOG_LEVEL_ERROR);

    // The limit is exclusive: with 5, a text of 4 characters passes and one of 5 fails. The log
    // shows the length first and the limit in brackets, as in Len:5(5).
    EXPECT_EQ(logSwitch.StringCheck("abcd", 5), 1);
    EXPECT_EQ(log.Text().find("StringCheck Fail"), std::string::npos);

    EXPECT_EQ(logSwitch.StringCheck("abcde", 5), 0);
    EXPECT_NE(log.Text().find("Len:5(5)"), std::string::npos);
    EXPECT_NE(log.Text().find("abcde"), std::string::npos);

    // The checked text carries format specifiers. If it were used as a format string, %s and %n
    // would read arguments that were never passed, so it has to appear in the log unchanged.
    const char* withFormat = "a%sb%dc %n";
    EXPECT_EQ(logSwitch.StringCheck(withFormat, 4), 0);
    EXPECT_NE(log.Text().find(withFormat), std::string::npos) << "written verbatim";

    // The log already holds the failures from above; remembering its size lets the checks below
    // look only at what the null text adds.
    size_t before = log.Text().size();
    EXPECT_EQ(logSwitch.StringCheck(nullptr, 5), 0);
    std::string added = log.Text().substr(before);
    EXPECT_NE(added.find("StringCheck Fail: Pointer:"), std::string::npos);
    EXPECT_NE(added.find("Len:-1(5)"), std::string::npos);
    EXPECT_EQ(added.find('\n'), added.rfind('\n')) << "a null text gives one line only: " << added;
}

// The switch is registered but given no level. The check still returns 0 for 8 characters against
// a limit of 3; only the logging is silent.
TEST(StringCheck, SwitchAtZeroWritesNothing)
{
    LogFile log;
    CLogSwitch logSwitch;
    logSwitch.RegisterSwitch("QuietSwitch");
    EXPECT_EQ(logSwitch.StringCheck("too long", 3), 0);
    EXPECT_EQ(log.Text().find("StringCheck"), std::string::npos);
}
