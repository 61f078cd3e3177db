#include "Keystore.h"
#include "participant/ParticipantSettings.h"
#include "security/Credentials.h"

#include <filesystem>

#include <tinyxml2.h>

namespace moxel::detail::security {
namespace {

using tinyxml2::XMLPrinter;

template <typename Value>
void element(XMLPrinter& out, const char* name, const Value& value)
{
    out.OpenElement(name);
    out.PushText(value);
    out.CloseElement();
}

void locator_list(XMLPrinter& out, const char* name, const char* address)
{
    out.OpenElement(name);
    out.OpenElement("locator");
    out.OpenElement("udpv4");
    element(out, "address", address);
    out.CloseElement();
    out.CloseElement();
    out.CloseElement();
}

void maximum(XMLPrinter& out, const char* name, uint32_t value)
{
    out.OpenElement(name);
    element(out, "maximum", value);
    out.CloseElement();
}

}  // namespace

std::string member_profile_xml(const std::string& member_directory)
{
    const std::string directory = std::filesystem::absolute(member_directory).lexically_normal().string();
    HostLocalProfile profile;
    profile.comment = "\n  Security for one bus member, with the bus's host-local transport for a\n"
                      "  secure member: UDPv4 on " + std::string(host_local_settings.address) +
                      " only, no multicast, no shared memory\n"
                      "  (where Fast DDS 2.9.1 stalls encrypted traffic). Start any bus client with it:\n\n"
                      "      FASTRTPS_DEFAULT_PROFILES_FILE=" + directory + "/profile.xml vesk_service\n\n"
                      "  (or set MOXEL_SECURITY_DIR=" + directory + " to add these credentials\n"
                      "  to whichever transport settings the client uses). For a bus across hosts,\n"
                      "  replace the transports and the builtin section and keep the properties.\n";
    profile.properties = security_properties(directory);
    return host_local_profile_xml(profile);
}

namespace {

void transports(XMLPrinter& out, const HostLocalProfile& profile, const HostLocalSettings& settings)
{
    out.OpenElement("transport_descriptors");
    if (profile.shared_memory)
    {
        out.OpenElement("transport_descriptor");
        element(out, "transport_id", "bus_shm");
        element(out, "type", "SHM");
        element(out, "segment_size", profile.shared_memory_segment_size);
        out.CloseElement();
    }
    out.OpenElement("transport_descriptor");
    element(out, "transport_id", "bus_udp_loopback");
    element(out, "type", "UDPv4");
    out.OpenElement("interfaceWhiteList");
    element(out, "address", settings.address);
    out.CloseElement();
    element(out, "maxInitialPeersRange", settings.participant_slots);
    out.CloseElement();
    out.CloseElement();
}

void builtin(XMLPrinter& out, const HostLocalSettings& settings)
{
    out.OpenElement("builtin");
    element(out, "avoid_builtin_multicast", "true");
    out.OpenElement("discovery_config");
    out.OpenElement("leaseDuration");
    element(out, "sec", static_cast<int64_t>(settings.lease.count()));
    out.CloseElement();
    out.OpenElement("leaseAnnouncement");
    const auto announcement = std::chrono::duration_cast<std::chrono::nanoseconds>(settings.announcement_period);
    element(out, "sec", static_cast<int64_t>(announcement.count() / 1000000000));
    element(out, "nanosec", static_cast<int64_t>(announcement.count() % 1000000000));
    out.CloseElement();
    out.CloseElement();
    // Explicit unicast metatraffic locators keep Fast DDS from adding its multicast ones.
    locator_list(out, "metatrafficUnicastLocatorList", settings.address);
    locator_list(out, "initialPeersList", settings.address);
    out.CloseElement();
}

void allocation(XMLPrinter& out, const HostLocalSettings& settings)
{
    out.OpenElement("allocation");
    maximum(out, "total_participants", settings.max_participants);
    maximum(out, "total_readers", settings.max_readers);
    maximum(out, "total_writers", settings.max_writers);
    element(out, "max_partitions", settings.max_partitions);
    element(out, "max_user_data", settings.max_user_data);
    element(out, "max_properties", settings.max_properties);
    out.CloseElement();
}

void properties(XMLPrinter& out, const std::vector<std::pair<std::string, std::string>>& properties)
{
    if (properties.empty())
    {
        return;
    }
    out.OpenElement("propertiesPolicy");
    out.OpenElement("properties");
    for (const auto& [name, value] : properties)
    {
        out.OpenElement("property");
        element(out, "name", name.c_str());
        element(out, "value", value.c_str());
        out.CloseElement();
    }
    out.CloseElement();
    out.CloseElement();
}

}  // namespace

std::string host_local_profile_xml(const HostLocalProfile& profile)
{
    // From the settings the client builds its host-local default from
    // (host_local_settings), so that a member started with this profile is
    // the member the client would make of itself.
    const HostLocalSettings& settings = host_local_settings;
    XMLPrinter out;
    out.PushDeclaration("xml version=\"1.0\" encoding=\"UTF-8\"");
    if (!profile.comment.empty())
    {
        out.PushComment(profile.comment.c_str());
    }
    out.OpenElement("dds");
    out.PushAttribute("xmlns", "http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles");
    out.OpenElement("profiles");
    transports(out, profile, settings);
    out.OpenElement("participant");
    out.PushAttribute("profile_name", profile.name.c_str());
    out.PushAttribute("is_default_profile", "true");
    out.OpenElement("rtps");
    element(out, "useBuiltinTransports", "false");
    out.OpenElement("userTransports");
    if (profile.shared_memory)
    {
        element(out, "transport_id", "bus_shm");
    }
    element(out, "transport_id", "bus_udp_loopback");
    out.CloseElement();
    builtin(out, settings);
    allocation(out, settings);
    properties(out, profile.properties);
    out.CloseElement();  // rtps
    out.CloseElement();  // participant
    out.CloseElement();  // profiles
    out.CloseElement();  // dds
    return out.CStr();
}

}  // namespace moxel::detail::security
