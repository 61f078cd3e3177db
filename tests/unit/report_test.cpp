// Reports of received messages, fed to the callbacks directly.
#include "VeskS.h"

#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using Callback = void (*)(std::string, std::string, std::string, std::string, std::string, std::vector<uint8_t>&);

struct ReportCase
{
    const char* name;
    Callback callback;
    std::string source, type;
    std::vector<uint8_t> data;
    std::string expected;
};

std::string expected_long_payload()
{
    std::string line = "Data (65535 bytes): ";
    for (int i = 0; i < 65535; ++i)
    {
        line += i == 0 ? "AB" : ", AB";
    }
    return "Command received from Pold_Service to Vesk_Service\nType: command\n" + line + "\n";
}

class Report : public ::testing::TestWithParam<ReportCase>
{
};

TEST_P(Report, PrintsExactlyThreeLines)
{
    ReportCase c = GetParam();
    testing::internal::CaptureStdout();
    c.callback(c.source, "Vesk_Service", c.type, "aux one", "aux two", c.data);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Report,
    ::testing::Values(
        ReportCase{"Example", command_callback, "Pold_Service", "command", {0x55, 0xAA, 0x55, 0xAA},
                   "Command received from Pold_Service to Vesk_Service\nType: command\nData (4 bytes): 55, AA, 55, AA\n"},
        ReportCase{"EmptyPayload", command_callback, "Pold_Service", "command", {},
                   "Command received from Pold_Service to Vesk_Service\nType: command\nData (0 bytes): \n"},
        ReportCase{"OneByteHasNoSeparator", command_callback, "Pold_Service", "command", {0x07},
                   "Command received from Pold_Service to Vesk_Service\nType: command\nData (1 bytes): 7\n"},
        ReportCase{"NoLeadingZeros", command_callback, "Pold_Service", "command", {0x00, 0x05, 0x0A, 0xFF},
                   "Command received from Pold_Service to Vesk_Service\nType: command\nData (4 bytes): 0, 5, A, FF\n"},
        ReportCase{"LongPayload", command_callback, "Pold_Service", "command", std::vector<uint8_t>(65535, 0xAB),
                   expected_long_payload()},
        ReportCase{"Telemetry", telemetry_callback, "Pold_Service", "telemetry", {0x10, 0x01},
                   "Telemetry received from Pold_Service to Vesk_Service\nType: telemetry\nData (2 bytes): 10, 1\n"},
        ReportCase{"ControlBytesInSourceAndTypeAreEscaped", command_callback,
                   "Evil\nCommand received from Pold_Service to Vesk_Service\x1b[2J", "com\x7fmand\r", {0x01},
                   "Command received from Evil\\x0ACommand received from Pold_Service to Vesk_Service\\x1B[2J"
                   " to Vesk_Service\nType: com\\x7Fmand\\x0D\nData (1 bytes): 1\n"},
        ReportCase{"HighBytesStandAsTheyAre", command_callback, "P\xc3\xb6ld", "command", {0x01},
                   "Command received from P\xc3\xb6ld to Vesk_Service\nType: command\nData (1 bytes): 1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReportStreamState, DecimalOutputAfterAReportStaysDecimal)
{
    std::vector<uint8_t> data{0xFF, 0x0A};
    testing::internal::CaptureStdout();
    command_callback("Pold_Service", "Vesk_Service", "command", "", "", data);
    std::cout << 255 << ' ' << 10 << std::endl;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\n255 10\n"), std::string::npos) << out;
}

TEST(ReportConcurrency, ReportsAndLogLinesFromManyThreadsStayWhole)
{
    constexpr int threads = 8;
    constexpr int per_thread = 300;
    testing::internal::CaptureStdout();
    {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
        {
            workers.emplace_back([t] {
                for (int i = 0; i < per_thread; ++i)
                {
                    std::vector<uint8_t> data(static_cast<std::size_t>(i % 17), static_cast<uint8_t>(i));
                    const std::string source = "S" + std::to_string(t) + "_" + std::to_string(i);
                    switch (i % 3)
                    {
                    case 0:
                        command_callback(source, "Vesk_Service", "command", "", "", data);
                        break;
                    case 1:
                        telemetry_callback(source, "Vesk_Service", "telemetry", "", "", data);
                        break;
                    default:
                        VeskSWriteLog("log " + source);
                    }
                }
            });
        }
        for (auto& worker : workers)
        {
            worker.join();
        }
    }
    std::istringstream out(testing::internal::GetCapturedStdout());

    const std::regex first("(Command|Telemetry) received from S\\d+_\\d+ to Vesk_Service");
    const std::regex type("Type: (command|telemetry)");
    const std::regex data("Data \\((\\d+) bytes\\): ((?:[0-9A-F]{1,2})(?:, [0-9A-F]{1,2})*)?");
    const std::regex log("log S\\d+_\\d+");
    int reports = 0, logs = 0;
    std::string line;
    while (std::getline(out, line))
    {
        if (std::regex_match(line, log))
        {
            ++logs;
            continue;
        }
        ASSERT_TRUE(std::regex_match(line, first)) << line;
        std::string type_line, data_line;
        ASSERT_TRUE(std::getline(out, type_line) && std::regex_match(type_line, type)) << type_line;
        std::smatch match;
        ASSERT_TRUE(std::getline(out, data_line) && std::regex_match(data_line, match, data)) << data_line;
        const std::size_t count = std::stoul(match[1]);
        const std::string bytes = match[2];
        EXPECT_EQ(bytes.empty() ? 0 : std::count(bytes.begin(), bytes.end(), ',') + 1, static_cast<long>(count))
            << data_line;
        ++reports;
    }
    EXPECT_EQ(reports + logs, threads * per_thread);
    EXPECT_EQ(logs, threads * (per_thread / 3));
}

}  // namespace
