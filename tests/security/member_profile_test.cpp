// The profile `moxel security enroll` writes is the client's own host-local
// default for a secure participant, as Fast DDS itself reads it back.
#include "Keystore.h"
#include "NamespaceHost.h"
#include "participant/ParticipantSettings.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/rtps/transport/ChainingTransportDescriptor.h>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>

namespace {

using namespace eprosima::fastdds::dds;
using eprosima::fastdds::rtps::ChainingTransportDescriptor;
using eprosima::fastdds::rtps::SharedMemTransportDescriptor;
using eprosima::fastdds::rtps::UDPv4TransportDescriptor;
using ReturnCode_t = eprosima::fastrtps::types::ReturnCode_t;

/// The UDPv4 transport of `qos`, behind a gate or not.
std::shared_ptr<UDPv4TransportDescriptor> udp_of(const DomainParticipantQos& qos)
{
    for (const auto& descriptor : qos.transport().user_transports)
    {
        if (auto udp = std::dynamic_pointer_cast<UDPv4TransportDescriptor>(descriptor))
        {
            return udp;
        }
        if (auto chained = std::dynamic_pointer_cast<ChainingTransportDescriptor>(descriptor))
        {
            if (auto udp = std::dynamic_pointer_cast<UDPv4TransportDescriptor>(chained->low_level_descriptor))
            {
                return udp;
            }
        }
    }
    return nullptr;
}

TEST(MemberProfile, FastDdsReadsItAsTheClientsOwnSecureDefault)
{
    moxel::harness::PrivateFolder folder;
    ASSERT_FALSE(folder.path().empty());
    moxel::detail::security::HostLocalProfile profile;
    profile.name = "agreement_check";
    const std::string path = folder.file("profile.xml");
    std::ofstream(path) << moxel::detail::security::host_local_profile_xml(profile);

    auto* factory = DomainParticipantFactory::get_instance();
    ASSERT_EQ(factory->load_XML_profiles_file(path), ReturnCode_t::RETCODE_OK);
    DomainParticipantQos loaded;
    ASSERT_EQ(factory->get_participant_qos_from_profile("agreement_check", loaded), ReturnCode_t::RETCODE_OK);
    // The profile is a default one: not for the other tests of this process.
    factory->set_default_participant_qos(PARTICIPANT_QOS_DEFAULT);
    const DomainParticipantQos expected = moxel::detail::secure_host_local_participant_qos();

    const auto& got = loaded.wire_protocol().builtin;
    const auto& want = expected.wire_protocol().builtin;
    EXPECT_EQ(got.discovery_config.leaseDuration, want.discovery_config.leaseDuration);
    EXPECT_EQ(got.discovery_config.leaseDuration_announcementperiod,
              want.discovery_config.leaseDuration_announcementperiod);
    EXPECT_EQ(got.avoid_builtin_multicast, want.avoid_builtin_multicast);
    EXPECT_EQ(got.initialPeersList, want.initialPeersList);
    EXPECT_EQ(got.metatrafficUnicastLocatorList, want.metatrafficUnicastLocatorList);
    EXPECT_EQ(loaded.allocation(), expected.allocation());
    EXPECT_FALSE(loaded.transport().use_builtin_transports);

    const auto got_udp = udp_of(loaded);
    const auto want_udp = udp_of(expected);
    ASSERT_TRUE(got_udp && want_udp);
    EXPECT_EQ(got_udp->interfaceWhiteList, want_udp->interfaceWhiteList);
    EXPECT_EQ(got_udp->maxInitialPeersRange, want_udp->maxInitialPeersRange);
    for (const DomainParticipantQos* qos : {static_cast<const DomainParticipantQos*>(&loaded), &expected})
    {
        for (const auto& descriptor : qos->transport().user_transports)
        {
            EXPECT_EQ(std::dynamic_pointer_cast<SharedMemTransportDescriptor>(descriptor), nullptr)
                << "a secure member has no shared memory";
        }
    }
}

}  // namespace
