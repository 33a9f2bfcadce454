/*
 * Tests the string, number, path, command-line and error-text helpers, mostly as tables of input
 * and expected output run through one loop each.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "platform/sysutils/SysUtils.h"
#include "support/TestSupport.h"

TEST(SysUtils, StrToIntFollowsTheRunTimeReading) {
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    } cases[] = {
        {"123", true, 123},
        {"  -42", true, -42},
        {"+7", true, 7},
        {"$10", true, 16},
        {"0x1F", true, 31},
        {"X1f", true, 31},
        {"x10", true, 16},
        {"-$10", true, -16},
        {"$FFFFFFFF", true, -1},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0},
        {"$123456789", false, 0},
        {"", false, 0},
        {"12 ", false, 0},
        {"abc", false, 0},
        {"0x", false, 0},
        {"-", false, 0},
        {"1.5", false, 0},
    };
    // Leading blanks are skipped but trailing ones fail; '$', '0x' or 'x' in either case mark hex,
    // after any sign; hex keeps 32 bits, so '$FFFFFFFF' is -1 while nine digits fail; decimal past
    // the int32 range fails, and a prefix or sign without digits fails.
    for (const auto& c : cases) {
        int32_t v = 0;
        EXPECT_EQ(TryStrToInt(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    try {
        StrToInt("12a");
        FAIL();
    } catch (const EConvertError& e) {
        // StrToInt raises EConvertError with the text quoted in its message.
        EXPECT_STREQ(e.what(), "'12a' is not a valid integer value");
    }
}

TEST(SysUtils, TrimAndCase) {
    EXPECT_EQ(Trim(" \t\x01 ab c\r\n"), "ab c");
    // UpperCase changes ASCII letters only and leaves high bytes as they are; AnsiUpperCase maps
    // high bytes too.
    EXPECT_EQ(UpperCase("a\xe7\xe3o"), "A\xe7\xe3O");
    EXPECT_EQ(AnsiUpperCase("a\xe7\xe3o\xff"), "A\xc7\xc3O\x9f");
    EXPECT_EQ(AnsiLowerCase("\xc7\xd7"), "\xe7\xd7");
    EXPECT_TRUE(SameText("Content-LENGTH", "content-length"));
    EXPECT_TRUE(SameText("", ""));
    EXPECT_FALSE(SameText("ab", "abc"));
    EXPECT_FALSE(SameText("\xe7", "\xc7"));  // ASCII letters only
    // '[' and '{' differ only by the case bit, but they are not letters, so they stay unequal.
    EXPECT_FALSE(SameText("[", "{"));
}

TEST(SysUtils, FormatFloatPatterns) {
    // The C locale makes '.' the decimal point the expected strings use.
    setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(FormatFloat("0.00", 1.0), "1.00");
    EXPECT_EQ(FormatFloat("0.00", 2.5), "2.50");
    EXPECT_EQ(FormatFloat("0.##", 2.5), "2.5");
    EXPECT_EQ(FormatFloat("0.##", 3.0), "3");
    // '#' drops trailing zeros after rounding: 1023.999 rounds to 1024.00 and shows as 1024.
    EXPECT_EQ(FormatFloat("0.##", 1023.999), "1024");
    EXPECT_EQ(FormatFloat("0.##", 0.125), "0.13");
}

TEST(SysUtils, OsErrorText) {
    // Code 0 gives a fixed generic text; other codes start with a 'System Error.  Code: n.' line.
    EXPECT_EQ(SysErrorMessageText(0), "A call to an OS function failed");
    EXPECT_EQ(SysErrorMessageText(2).rfind("System Error.  Code: 2.\r\n", 0), 0u);
}

TEST(SysUtils, PathsAndFolders) {
    EXPECT_EQ(ExtractFilePath("/a/b/c.txt"), "/a/b/");
    EXPECT_EQ(ExtractFileName("/a/b/c.txt"), "c.txt");
    // Only a dot in the last name counts, so a dot in a folder name gives no extension.
    EXPECT_EQ(ExtractFileExt("/a.b/c"), "");
    EXPECT_EQ(ExtractFileExt("x.tar.gz"), ".gz");
    EXPECT_EQ(ChangeFileExt("/p/prog", ".ini"), "/p/prog.ini");
    EXPECT_EQ(ChangeFileExt("/p/prog.exe", ".ini"), "/p/prog.ini");
    testsupport::TempDir tmp;
    std::string deep = tmp / "a/b/\xe7/";
    EXPECT_TRUE(ForceDirectories(deep));
    EXPECT_TRUE(DirectoryExists(deep));
    EXPECT_FALSE(FileExists(deep));
    testsupport::WriteFile(tmp / "a/b/\xc3\xa7/f", "x");  // the UTF-8 name of the ANSI one
    EXPECT_TRUE(FileExists(deep + "f"));
    EXPECT_FALSE(ProgramPath().empty());
}

TEST(SysUtils, CreateDirMakesOneLevelOnly) {
    testsupport::TempDir tmp;
    // CreateDir makes no missing parent, so 'a/b' fails before 'a' exists; a trailing slash is
    // accepted.
    EXPECT_FALSE(CreateDir(tmp / "a/b"));
    EXPECT_TRUE(CreateDir(tmp / "a/"));
    EXPECT_FALSE(CreateDir(tmp / "a"));  // exists
    EXPECT_TRUE(CreateDir(tmp / "a/b"));
    EXPECT_TRUE(DirectoryExists(tmp / "a/b"));
}

TEST(SysUtils, CommandLineSwitchIsAWholeArgumentAfterSlashOrDash) {
    struct Case {
        std::vector<std::string> args;
        bool found;
    } cases[] = {
        {{"/service"}, true},           {{"-SERVICE"}, true}, {{"/Service"}, true},
        {{"x", "-sErViCe", "y"}, true}, {{"SERVICE"}, false}, {{"/SERVICEX"}, false},
        {{"//SERVICE"}, false},         {{"/"}, false},       {{}, false},
    };
    // A switch matches, in any case, only an argument that is one '/' or '-' followed by exactly
    // the name; a doubled slash, a bare slash, a longer word or no prefix does not match.
    for (const Case& c : cases)
        EXPECT_EQ(FindCmdLineSwitch(c.args, "SERVICE"), c.found) << ::testing::PrintToString(c.args);
}

TEST(SysUtils, ErrorBoxTextEndsWithAFullStop) {
    struct Case {
        const char* message;
        const char* shown;
    } cases[] = {
        {"A URL deve ser informada", "A URL deve ser informada."},
        {"Intervalo inv\xe1lido.", "Intervalo inv\xe1lido."},
        {"Porta do proxy inv\xe1lida", "Porta do proxy inv\xe1lida."},
        {"valor 7", "valor 7."},
        {"(nada)", "(nada)"},
        {"fim!", "fim!"},
        {"ends with -", "ends with -"},
        {"termina em \xe9", "termina em \xe9."},
        {"", ""},
    };
    // A full stop is added after a letter, digit or high byte; text already ending in '.', ')',
    // '!' or '-', and empty text, stay as they are.
    for (const Case& c : cases) EXPECT_EQ(ErrorBoxText(c.message), c.shown) << c.message;
}

TEST(SysUtils, FormatDateTimePattern) {
    struct tm t {};
    t.tm_year = 126;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    // tm_mon counts from zero and tm_year from 1900; 'mm' is the month and 'nn' the minutes, each
    // padded to two digits.
    EXPECT_EQ(FormatDateTime("dd/mm/yyyy hh:nn:ss", t), "05/01/2026 07:08:09");
    EXPECT_EQ(FormatDateTime("yyyymmdd", t), "20260105");
}
