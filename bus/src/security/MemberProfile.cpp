/*
 * Builds, as one string, a Fast DDS profile that gives a participant its security properties and
 * confines its traffic to UDP on the loopback address. The member directory is made absolute
 * first, then used both in the usage notes at the top and to obtain the properties written near
 * the end. The transport, discovery and allocation sections between them do not depend on the
 * member. Nothing is written to disk here; the caller receives the text.
 */
#include "moxel/detail/ParticipantSettings.h"
#include "moxel/detail/security/Credentials.h"
#include "moxel/detail/security/Documents.h"

#include <filesystem>

namespace moxel::detail::security {
namespace {

// The locator carries no port, which leaves Fast DDS to work out the port numbers itself. The
// element name goes unescaped into both the opening and closing tag, so it must be a valid XML
// name.
std::string loopback_locator_list(const char* element)
{
    return std::string("                    <") + element +
           ">\n                        <locator>\n                            <udpv4>\n"
           "                                <address>127.0.0.1</address>\n"
           "                            </udpv4>\n                        </locator>\n                    </" +
           element + ">\n";
}

}  // namespace

std::string member_profile_xml(const std::string& member_directory)
{
    // The profile may be loaded by a process with another working directory, so a relative path
    // would point elsewhere. Started in /srv, "./m/../keys" becomes "/srv/keys". The normalization
    // works on the text alone and does not resolve symbolic links.
    const std::string directory = std::filesystem::absolute(member_directory).lexically_normal().string();
    std::string xml;
    xml += "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";
    xml += "<!--\n"
           "  Security for one bus member, with the bus's host-local transport for a\n"
           "  secure member: UDPv4 on 127.0.0.1 only, no multicast, no shared memory\n"
           "  (where Fast DDS 2.9.1 stalls encrypted traffic). Start any bus client with it:\n\n"
           "      FASTRTPS_DEFAULT_PROFILES_FILE=" + xml_escaped(directory) + "/profile.xml vesk_service\n\n"
           "  (or set MOXEL_SECURITY_DIR=" + xml_escaped(directory) + " to add these credentials\n"
           "  to whichever transport settings the client uses). For a bus across hosts,\n"
           "  replace the transports and the builtin section and keep the properties.\n"
           "-->\n";
    xml += "<dds xmlns=\"http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles\">\n";
    xml += "    <profiles>\n";
    xml += "        <transport_descriptors>\n";
    xml += "            <transport_descriptor>\n";
    // This id must equal the one listed under userTransports below, which is how the participant
    // finds the descriptor.
    xml += "                <transport_id>bus_udp_loopback</transport_id>\n";
    xml += "                <type>UDPv4</type>\n";
    xml += "                <interfaceWhiteList>\n                    <address>127.0.0.1</address>\n"
           "                </interfaceWhiteList>\n";
    // The initial peers below name no port, so Fast DDS tries the ports of a range of participant
    // ids on the host. This value bounds that range; a participant whose id lies beyond it might
    // not be contacted through the peers list.
    xml += "                <maxInitialPeersRange>" + std::to_string(host_participant_slots) +
           "</maxInitialPeersRange>\n";
    xml += "            </transport_descriptor>\n";
    xml += "        </transport_descriptors>\n\n";
    // Being the default profile, it applies to participants created without naming a profile, so a
    // client needs no code change to pick it up.
    xml += "        <participant profile_name=\"moxel_secure_member\" is_default_profile=\"true\">\n";
    xml += "            <rtps>\n";
    // Without this, Fast DDS would add its builtin transports next to the loopback one, shared
    // memory included.
    xml += "                <useBuiltinTransports>false</useBuiltinTransports>\n";
    xml += "                <userTransports>\n                    <transport_id>bus_udp_loopback</transport_id>\n"
           "                </userTransports>\n";
    xml += "                <builtin>\n";
    xml += "                    <avoid_builtin_multicast>true</avoid_builtin_multicast>\n";
    xml += "                    <discovery_config>\n";
    // With an announcement every 0.5 s against a lease of 10 s, about twenty fall within one
    // lease, so losing a few does not make peers drop the participant.
    xml += "                        <leaseDuration>\n                            <sec>10</sec>\n"
           "                        </leaseDuration>\n";
    xml += "                        <leaseAnnouncement>\n                            <sec>0</sec>\n"
           "                            <nanosec>500000000</nanosec>\n                        </leaseAnnouncement>\n";
    xml += "                    </discovery_config>\n";
    // Explicit unicast metatraffic locators keep Fast DDS from adding its multicast ones.
    xml += loopback_locator_list("metatrafficUnicastLocatorList");
    // With multicast discovery off, these peers are where the first announcements go; without them
    // members would have no starting point for finding one another.
    xml += loopback_locator_list("initialPeersList");
    xml += "                </builtin>\n";
    xml += "                <allocation>\n";
    xml += "                    <total_participants>\n                        <maximum>1024</maximum>\n"
           "                    </total_participants>\n";
    xml += "                    <total_readers>\n                        <maximum>1024</maximum>\n"
           "                    </total_readers>\n";
    xml += "                    <total_writers>\n                        <maximum>1024</maximum>\n"
           "                    </total_writers>\n";
    // Unlike the entity counts above, these three limit the size of variable-length discovery
    // data.
    xml += "                    <max_partitions>4096</max_partitions>\n";
    xml += "                    <max_user_data>4096</max_user_data>\n";
    xml += "                    <max_properties>4096</max_properties>\n";
    xml += "                </allocation>\n";
    xml += "                <propertiesPolicy>\n                    <properties>\n";
    // The values may contain the directory path, where a character such as & would make the whole
    // profile malformed if written raw.
    for (const auto& [name, value] : security_properties(directory))
    {
        xml += "                        <property>\n";
        xml += "                            <name>" + xml_escaped(name) + "</name>\n";
        xml += "                            <value>" + xml_escaped(value) + "</value>\n";
        xml += "                        </property>\n";
    }
    xml += "                    </properties>\n                </propertiesPolicy>\n";
    xml += "            </rtps>\n";
    xml += "        </participant>\n";
    xml += "    </profiles>\n";
    xml += "</dds>\n";
    return xml;
}

}  // namespace moxel::detail::security
