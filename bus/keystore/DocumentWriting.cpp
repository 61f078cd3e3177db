#include "DocumentWriting.h"

#include "security/Documents.h"

#include <tinyxml2.h>

namespace moxel::detail::security {
namespace {

using tinyxml2::XMLPrinter;

const char* protection_text(Protection protection)
{
    switch (protection)
    {
    case Protection::sign:
        return "SIGN";
    case Protection::encrypt:
        return "ENCRYPT";
    default:
        return "NONE";
    }
}

/// <name>text</name>; XMLPrinter escapes the text.
void element(XMLPrinter& out, const char* name, const std::string& text)
{
    out.OpenElement(name);
    out.PushText(text.c_str());
    out.CloseElement();
}

void element(XMLPrinter& out, const char* name, bool value)
{
    element(out, name, std::string(value ? "true" : "false"));
}

/// The root element of a DDS Security document with its schema.
void open_document(XMLPrinter& out, const char* schema)
{
    out.PushDeclaration("xml version=\"1.0\" encoding=\"UTF-8\"");
    out.OpenElement("dds");
    out.PushAttribute("xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
    out.PushAttribute("xsi:noNamespaceSchemaLocation",
                      (std::string("http://www.omg.org/spec/DDS-SECURITY/20170901/") + schema).c_str());
}

void topics(XMLPrinter& out, const char* kind, const std::vector<std::string>& names)
{
    if (names.empty())
    {
        return;
    }
    out.OpenElement(kind);
    out.OpenElement("topics");
    for (const auto& name : names)
    {
        element(out, "topic", name);
    }
    out.CloseElement();
    out.CloseElement();
}

}  // namespace

std::string governance_xml(const GovernanceRules& rules)
{
    XMLPrinter out;
    open_document(out, "omg_shared_ca_governance.xsd");
    out.OpenElement("domain_access_rules");
    out.OpenElement("domain_rule");
    out.OpenElement("domains");
    out.OpenElement("id_range");
    element(out, "min", std::string("0"));
    element(out, "max", std::to_string(max_governed_domain));
    out.CloseElement();
    out.CloseElement();
    element(out, "allow_unauthenticated_participants", rules.allow_unauthenticated);
    element(out, "enable_join_access_control", rules.join_access_control);
    element(out, "discovery_protection_kind", std::string(protection_text(rules.discovery)));
    element(out, "liveliness_protection_kind", std::string(protection_text(rules.liveliness)));
    element(out, "rtps_protection_kind", std::string(protection_text(rules.rtps)));
    out.OpenElement("topic_access_rules");
    out.OpenElement("topic_rule");
    element(out, "topic_expression", std::string("*"));
    element(out, "enable_discovery_protection", rules.topic_discovery_protection);
    element(out, "enable_liveliness_protection", rules.topic_liveliness_protection);
    element(out, "enable_read_access_control", rules.access_control);
    element(out, "enable_write_access_control", rules.access_control);
    element(out, "metadata_protection_kind", std::string(protection_text(rules.metadata)));
    element(out, "data_protection_kind", std::string(protection_text(rules.data)));
    out.CloseElement();
    out.CloseElement();
    out.CloseElement();
    out.CloseElement();
    out.CloseElement();
    return out.CStr();
}

std::string permissions_xml(const std::string& subject, uint32_t domain, const std::vector<std::string>& publish,
                            const std::vector<std::string>& subscribe, std::time_t not_before, std::time_t not_after)
{
    XMLPrinter out;
    open_document(out, "omg_shared_ca_permissions.xsd");
    out.OpenElement("permissions");
    out.OpenElement("grant");
    out.PushAttribute("name", subject.c_str());
    element(out, "subject_name", subject);
    out.OpenElement("validity");
    element(out, "not_before", local_time_text(not_before));
    element(out, "not_after", local_time_text(not_after));
    out.CloseElement();
    out.OpenElement("allow_rule");
    out.OpenElement("domains");
    element(out, "id", std::to_string(domain));
    out.CloseElement();
    topics(out, "publish", publish);
    topics(out, "subscribe", subscribe);
    out.CloseElement();
    element(out, "default", std::string("DENY"));
    out.CloseElement();
    out.CloseElement();
    out.CloseElement();
    return out.CStr();
}

}  // namespace moxel::detail::security
