// Runs even_echo.exe in this program's console and drives it through the
// console's own API, as Windows delivers key presses: usage:
// console_driver even_echo.exe
// Prints one line per case and exits with 1 if any case failed.

#include "dialogue_texts.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// A case that sees no change for this long has hung: 10 s, or the seconds
// in EVEN_ECHO_RUN_DEADLINE, for a program that starts slowly (emulated).
DWORD deadline_ms = 10'000;

// The screen once the dialogue has ended its last line: the prompt, the line
// typed, if any, the echo, the closing message and an empty line.
std::string dialogue_screen(std::string_view typed, std::string_view echoed)
{
    const std::string typed_line = typed.empty() ? "" : std::string(typed) + '\n';
    return std::string(dialogue_texts::on_screen(dialogue_texts::prompt)) + '\n' + typed_line
        + std::string(echoed) + '\n' + std::string(dialogue_texts::on_screen(dialogue_texts::closing_message))
        + '\n';
}

const std::string ab_cd_dialogue = dialogue_screen("ab cd", "b   d");
// The same with the line from a file, which the console does not echo.
const std::string dialogue_from_file = dialogue_screen("", "b   d");

struct key {
    WORD virtual_key;
    wchar_t character;
    DWORD modifiers = 0;
    WORD scan_code = 0; // when zero, the virtual key's own
};

INPUT_RECORD key_event(const key& pressed, bool down)
{
    INPUT_RECORD record{};
    record.EventType = KEY_EVENT;
    KEY_EVENT_RECORD& event = record.Event.KeyEvent;
    event.bKeyDown = down;
    event.wRepeatCount = 1;
    event.wVirtualKeyCode = pressed.virtual_key;
    event.wVirtualScanCode = pressed.scan_code != 0
        ? pressed.scan_code
        : static_cast<WORD>(MapVirtualKeyW(pressed.virtual_key, MAPVK_VK_TO_VSC));
    event.uChar.UnicodeChar = pressed.character;
    event.dwControlKeyState = pressed.modifiers;
    return record;
}

// The key that types `character` on this keyboard, or a Unicode key event
// when it has none.
key key_for(wchar_t character)
{
    const SHORT found = VkKeyScanW(character);
    if (found == -1)
        return {VK_PACKET, character};
    return {static_cast<WORD>(found & 0xFF), character, (found & 0x100) != 0 ? DWORD{SHIFT_PRESSED} : 0};
}

class console {
public:
    console()
    {
        SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
        input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
            &inherited, OPEN_EXISTING, 0, nullptr);
        GetConsoleMode(input, &input_mode);
        original_screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    }

    bool usable() const { return input != INVALID_HANDLE_VALUE && original_screen != INVALID_HANDLE_VALUE; }

    // A fresh, empty screen for each case, so the user's own is left as it was.
    void start_case()
    {
        // A program ended by force during _getch leaves the input mode raw,
        // and under wine its console read still pending, to take the next
        // case's keys: a line end ends that read.
        SetConsoleMode(input, input_mode);
        press({VK_RETURN, L'\r'});
        FlushConsoleInputBuffer(input);
        // cppcheck-suppress unreachableCode ; windows.cfg wrongly has FlushConsoleInputBuffer never return
        end_case();
        SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
        screen = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
            &inherited, CONSOLE_TEXTMODE_BUFFER, nullptr);
        SetConsoleActiveScreenBuffer(screen);
    }

    void end_case()
    {
        if (screen == INVALID_HANDLE_VALUE)
            return;
        SetConsoleActiveScreenBuffer(original_screen);
        CloseHandle(screen);
        screen = INVALID_HANDLE_VALUE;
    }

    void press(const key& pressed)
    {
        const INPUT_RECORD events[] = {key_event(pressed, true), key_event(pressed, false)};
        DWORD written = 0;
        WriteConsoleInputW(input, events, 2, &written);
    }

    void type_line(std::wstring_view line)
    {
        for (const wchar_t character : line)
            press(key_for(character));
        press({VK_RETURN, L'\r'});
    }

    // The screen's lines, without trailing blanks, down to the cursor's row:
    // a program that echoes a line end changes it too.
    std::string text() const
    {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        GetConsoleScreenBufferInfo(screen, &info);
        const auto width = static_cast<std::size_t>(info.dwSize.X);
        // One read runs on from each row into the next.
        std::string cells(width * static_cast<std::size_t>(info.dwCursorPosition.Y + 1), ' ');
        DWORD got = 0;
        ReadConsoleOutputCharacterA(screen, cells.data(), static_cast<DWORD>(cells.size()), {0, 0}, &got);
        std::string lines;
        for (std::size_t row = 0; row < cells.size(); row += width) {
            const std::string_view line = std::string_view(cells).substr(row, width);
            if (row != 0)
                lines += '\n';
            lines += line.substr(0, line.find_last_not_of(' ') + 1);
        }
        return lines;
    }

    // Whether the console hands keys over as they are, Ctrl+C among them, as
    // _getch has it do while it waits: with processed input off, Ctrl+C is
    // a key, not an event that ends the program.
    bool reads_keys_raw() const
    {
        DWORD mode = ENABLE_PROCESSED_INPUT;
        GetConsoleMode(input, &mode);
        return (mode & ENABLE_PROCESSED_INPUT) == 0;
    }

    // The characters of the key-down events still waiting in the input buffer.
    std::wstring keys_left() const
    {
        INPUT_RECORD events[64];
        DWORD count = 0;
        PeekConsoleInputW(input, events, 64, &count);
        std::wstring down;
        for (DWORD i = 0; i < count; ++i) {
            if (events[i].EventType == KEY_EVENT && events[i].Event.KeyEvent.bKeyDown)
                down += events[i].Event.KeyEvent.uChar.UnicodeChar;
        }
        return down;
    }

    HANDLE input = INVALID_HANDLE_VALUE;
    HANDLE screen = INVALID_HANDLE_VALUE;

private:
    HANDLE original_screen = INVALID_HANDLE_VALUE;
    DWORD input_mode = 0;
};

const char* program = nullptr;

class child_process {
public:
    // Starts the program with the given standard handles, in this console
    // or, detached, with none at all.
    child_process(HANDLE input, HANDLE output, DWORD flags = 0)
    {
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        if (input != nullptr) {
            startup.dwFlags = STARTF_USESTDHANDLES;
            startup.hStdInput = input;
            startup.hStdOutput = output;
            startup.hStdError = output;
        }
        std::string command_line = '"' + std::string(program);
        command_line += '"';
        PROCESS_INFORMATION created{};
        if (CreateProcessA(program, command_line.data(), nullptr, nullptr, input != nullptr, flags, nullptr,
                nullptr, &startup, &created)) {
            process = created.hProcess;
            CloseHandle(created.hThread);
        } else
            start_error = GetLastError();
    }

    ~child_process()
    {
        if (process == nullptr)
            return;
        if (running())
            TerminateProcess(process, 99);
        CloseHandle(process);
    }

    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    bool started() const { return process != nullptr; }
    // Why the program did not start, for a message.
    std::string why_not_started() const
    {
        return "could not start the program (error " + std::to_string(start_error) + ")";
    }
    bool running() const { return WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }
    bool ends_within(DWORD ms) const { return WaitForSingleObject(process, ms) == WAIT_OBJECT_0; }

    DWORD exit_code() const
    {
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        return code;
    }

private:
    HANDLE process = nullptr;
    DWORD start_error = 0;
};

// The failures of one case, as text; empty when it passed.
class outcome {
public:
    void expect(bool holds, const std::string& what)
    {
        if (!holds)
            failures += (failures.empty() ? what : "; " + what);
    }
    bool passed() const { return failures.empty(); }
    const std::string& what_failed() const { return failures; }

private:
    std::string failures;
};

// A screen's text for a message, each row marked, so that empty rows show.
std::string quoted(const std::string& screen)
{
    std::string text = "\n    |";
    for (const char c : screen)
        text += c == '\n' ? std::string("\n    |") : std::string(1, c);
    return text;
}

BOOL WINAPI ignore_ctrl_c(DWORD) { return TRUE; }

bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Waits until the screen shows `text`; false if the program ends first or
// the deadline passes.
bool wait_for_screen(const console& screen, const child_process& program_run, std::string_view text)
{
    for (DWORD waited = 0; waited < deadline_ms; waited += 20) {
        if (screen.text().find(text) != std::string::npos)
            return true;
        if (!program_run.running())
            return screen.text().find(text) != std::string::npos;
        Sleep(20);
    }
    return false;
}

// The program waits for the key, takes it without echo and ends with 0. Of
// the keys pressed at once after it, `typed_after`, it reads none: their
// key-down events, and no others, are left in the input buffer.
void expect_key_ends_program(console& screen, const child_process& program_run, const key& pressed,
    outcome& result, std::wstring_view typed_after = {})
{
    result.expect(!program_run.ends_within(300), "ended without a key press");
    for (DWORD waited = 0; !screen.reads_keys_raw() && program_run.running() && waited < deadline_ms;
         waited += 10)
        Sleep(10);
    if (!screen.reads_keys_raw())
        return result.expect(false, "the program did not turn processed input off to wait for its key");
    // All the program wrote before its wait is on the screen by now.
    const std::string before = screen.text();
    screen.press(pressed);
    for (const wchar_t character : typed_after)
        screen.press(key_for(character));
    if (!program_run.ends_within(deadline_ms)) {
        result.expect(false, "still running " + std::to_string(deadline_ms / 1000) + " s after the key");
        return;
    }
    result.expect(program_run.exit_code() == 0, "exit code " + std::to_string(program_run.exit_code()));
    const std::string after = screen.text();
    result.expect(after == before, "the screen changed after the key:" + quoted(after));
    const std::wstring left = screen.keys_left();
    result.expect(left == typed_after,
        std::to_string(left.size()) + " key-down events left in the input buffer, where "
            + std::to_string(typed_after.size()) + " were typed after the key");
}

void ab_cd_then_key(console& screen, const key& pressed, outcome& result, std::wstring_view typed_after = {})
{
    child_process program_run(screen.input, screen.screen);
    if (!program_run.started())
        return result.expect(false, program_run.why_not_started());
    screen.type_line(L"ab cd");
    // The whole dialogue, its last line end too: wine's console may show the
    // closing message a moment before the line end that follows it.
    if (!wait_for_screen(screen, program_run, ab_cd_dialogue))
        return result.expect(false, "no whole dialogue; the screen shows:" + quoted(screen.text()));
    result.expect(screen.text() == ab_cd_dialogue, "the screen shows:" + quoted(screen.text()));
    expect_key_ends_program(screen, program_run, pressed, result, typed_after);
}

// A fast typist's next keys are for whoever reads the console next.
void two_keys_at_once(console& screen, outcome& result)
{
    ab_cd_then_key(screen, key_for(L'k'), result, L"x");
}

void line_from_file_key_from_console(console& screen, outcome& result)
{
    wchar_t directory[MAX_PATH];
    wchar_t path[MAX_PATH];
    GetTempPathW(MAX_PATH, directory);
    GetTempFileNameW(directory, L"ee", 0, path);
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, &inherited, CREATE_ALWAYS,
        FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    DWORD written = 0;
    WriteFile(file, "ab cd\r\n", 7, &written, nullptr);
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    {
        child_process program_run(file, screen.screen);
        // The whole dialogue, its last line end too, as in ab_cd_then_key.
        if (!program_run.started())
            result.expect(false, program_run.why_not_started());
        else if (!wait_for_screen(screen, program_run, dialogue_from_file))
            result.expect(false, "no whole dialogue; the screen shows:" + quoted(screen.text()));
        else {
            result.expect(screen.text() == dialogue_from_file, "the screen shows:" + quoted(screen.text()));
            expect_key_ends_program(screen, program_run, key_for(L'k'), result);
        }
    }
    CloseHandle(file);
}

void no_console(console&, outcome& result)
{
    child_process program_run(nullptr, nullptr, DETACHED_PROCESS);
    if (!program_run.started())
        return result.expect(false, program_run.why_not_started());
    if (!program_run.ends_within(deadline_ms))
        return result.expect(false, "still running after " + std::to_string(deadline_ms / 1000) + " s");
    result.expect(program_run.exit_code() == 0, "exit code " + std::to_string(program_run.exit_code()));
}

struct key_case {
    const char* name;
    key pressed;
    const char* wine_lacks = nullptr; // why wine cannot run the case
};

const key_case key_cases[] = {
    {"letter", {'K', L'k'}},
    {"Enter", {VK_RETURN, L'\r'}},
    {"Escape", {VK_ESCAPE, L'\x1b'}},
    {"Up arrow", {VK_UP, 0, ENHANCED_KEY}},
    {"F5", {VK_F5, 0, 0, 0x3F}, "a key event with no character, such as F5, does not end wine's _getch"},
    {"Ctrl+C", {'C', L'\x03', LEFT_CTRL_PRESSED}},
    {"Ctrl+Z", {'Z', L'\x1a', LEFT_CTRL_PRESSED}},
    {"Ctrl+backslash", {VK_OEM_5, L'\x1c', LEFT_CTRL_PRESSED}},
    {"e acute, a Unicode key event", {VK_PACKET, L'\u00e9'}},
};

struct other_case {
    const char* name;
    void (*run)(console&, outcome&);
};

const other_case other_cases[] = {
    {"two keys at once: the second is left for the next program", two_keys_at_once},
    {"standard input from a file, the key from the console", line_from_file_key_from_console},
    {"no console at all: ends at once with 0", no_console},
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: console_driver even_echo.exe\n");
        return 2;
    }
    program = argv[1];
    char seconds[16];
    const DWORD length = GetEnvironmentVariableA("EVEN_ECHO_RUN_DEADLINE", seconds, sizeof seconds);
    if (length > 0 && length < sizeof seconds)
        deadline_ms = 1000 * std::strtoul(seconds, nullptr, 10);
    // A Ctrl+C typed for the program must not end its driver. A handler,
    // unlike ignoring Ctrl+C, is not inherited: the program meets Ctrl+C as
    // it would at a console of its own.
    SetConsoleCtrlHandler(ignore_ctrl_c, TRUE);
    console screen;
    if (!screen.usable() && AllocConsole())
        screen = console();
    if (!screen.usable()) {
        std::fprintf(
            stderr, "console_driver: no console to drive the program in (error %lu)\n", GetLastError());
        return 2;
    }

    // The report is printed once the cases are done: under wine, the
    // console's screen is redrawn whole at each change of screen buffer.
    std::string report;
    int failed = 0;
    int run = 0;
    auto run_case = [&](const std::string& name, auto&& drive) {
        outcome result;
        screen.start_case();
        drive(result);
        screen.end_case();
        report += (result.passed() ? "ok   " + name : "FAIL " + name + ": " + result.what_failed()) + "\n";
        failed += !result.passed();
        ++run;
    };
    for (const key_case& c : key_cases) {
        const std::string name = std::string("ab cd, then the key: ") + c.name;
        if (c.wine_lacks != nullptr && under_wine())
            report += "skip " + name + ": " + c.wine_lacks + "\n";
        else
            run_case(name, [&](outcome& result) { ab_cd_then_key(screen, c.pressed, result); });
    }
    for (const other_case& c : other_cases)
        run_case(c.name, [&](outcome& result) { c.run(screen, result); });
    std::printf("%s%d of %d cases run failed\n", report.c_str(), failed, run);
    return failed == 0 ? 0 : 1;
}
