// The bus page in Debian's headless Chromium, against the bridge and the
// service: page_test.mjs drives the page (the service listed with its
// topics, its periodic command in the table and the rate plot, a command sent
// from the form); this side checks that the command reached the service. And
// the page of a bridge that listens on every address, opened at one of them.
#include "BridgePeers.h"
#include "BusPeer.h"
#include "BusTest.h"
#include "PrivateHost.h"

#include <gtest/gtest.h>

#include <string>

using namespace moxel_test;

namespace {

TEST(BridgePage, ShowsTheServiceAndSendsItACommand)
{
    // Chromium probes whether IPv6 reaches the world, and on a host with an
    // IPv6 route but no neighbour for it that probe makes the kernel solicit
    // the router: only a network of nothing but loopback keeps every packet in.
    if (const std::string problem = enter_private_host(256u * 1024u * 1024u); !problem.empty())
    {
        GTEST_SKIP() << "the bridge page test is skipped: " << problem;
    }
    auto service = start_vesk_service();
    const RunningBridge bridge = start_bridge(0, {"--allow-publish", "Command"});

    const auto page = run_program({"/usr/bin/node", MOXEL_PAGE_TEST, bridge.url(), MOXEL_PAGE_SCREENSHOT}, 60s);
    std::string printed;
    for (const auto& line : page.lines)
    {
        printed += line + "\n";
    }
    ASSERT_EQ(page.exit_code, 0) << printed;

    ASSERT_TRUE(service->wait_for_line_containing("Command received from Pold_Service to Vesk_Service", 10s))
        << "the command sent from the page did not reach the service";
    const auto type = service->read_line(5s);
    const auto data = service->read_line(5s);
    ASSERT_TRUE(type && data) << "the service's report of the command ended early";
    EXPECT_EQ(*type, "Type: command");
    EXPECT_EQ(*data, "Data (4 bytes): A, B, C, D");
}

// A bridge on 0.0.0.0 serves its page at whichever of the host's addresses
// it is opened (here 127.0.0.2), and the page connects there.
TEST(BridgePage, ConnectsWhereverABridgeOnEveryAddressIsReached)
{
    if (const std::string problem = enter_private_host(256u * 1024u * 1024u); !problem.empty())
    {
        GTEST_SKIP() << "the bridge page test is skipped: " << problem;
    }
    const RunningBridge bridge = start_bridge(test_domain(), {"--address", "0.0.0.0"});
    ASSERT_EQ(bridge.host, "0.0.0.0");
    const std::string screenshot =
        std::string(MOXEL_PAGE_SCREENSHOT).replace(std::string(MOXEL_PAGE_SCREENSHOT).rfind(".png"), 4, "_any_address.png");
    const auto page = run_program({"/usr/bin/node", MOXEL_PAGE_TEST, "http://127.0.0.2:" + std::to_string(bridge.port),
                                   screenshot, "--connect-only"},
                                  60s);
    std::string printed;
    for (const auto& line : page.lines)
    {
        printed += line + "\n";
    }
    EXPECT_EQ(page.exit_code, 0) << printed;
}

}  // namespace
