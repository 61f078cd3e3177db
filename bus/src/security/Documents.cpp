#include "security/Documents.h"

#include <cctype>
#include <cstring>
#include <stdexcept>

#include <fnmatch.h>

#include <tinyxml2.h>

namespace moxel::detail::security {
namespace {

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

std::time_t parse_local_time(const char* text, const char* what)
{
    std::tm local{};
    const char* end = text != nullptr ? strptime(text, "%Y-%m-%dT%H:%M:%S", &local) : nullptr;
    if (end == nullptr)
    {
        throw std::runtime_error(std::string("its ") + what + " is not a date of the form 2025-01-31T12:00:00");
    }
    local.tm_isdst = -1;
    return std::mktime(&local);
}

std::string text_of(const XMLElement* element)
{
    const char* text = element != nullptr ? element->GetText() : nullptr;
    std::string value = text != nullptr ? text : "";
    const auto first = value.find_first_not_of(" \t\r\n");
    const auto last = value.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
}

const XMLElement* parse(XMLDocument& document, const std::string& xml, const char* section)
{
    if (document.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS)
    {
        throw std::runtime_error(std::string("it is not well-formed XML (") + document.ErrorStr() + ")");
    }
    const XMLElement* root = document.RootElement();
    const XMLElement* body = root != nullptr ? root->FirstChildElement(section) : nullptr;
    if (body == nullptr)
    {
        throw std::runtime_error(std::string("it has no <dds><") + section + "> element");
    }
    return body;
}

uint32_t domain_id(const XMLElement* element)
{
    const std::string text = text_of(element);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9)
    {
        throw std::runtime_error("its domain id \"" + text + "\" is not a number");
    }
    return static_cast<uint32_t>(std::stoul(text));
}

std::vector<std::pair<uint32_t, uint32_t>> domains_of(const XMLElement* domains)
{
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (const XMLElement* e = domains != nullptr ? domains->FirstChildElement() : nullptr; e != nullptr;
         e = e->NextSiblingElement())
    {
        if (std::strcmp(e->Name(), "id") == 0)
        {
            const uint32_t id = domain_id(e);
            ranges.emplace_back(id, id);
        }
        else if (std::strcmp(e->Name(), "id_range") == 0)
        {
            const XMLElement* max = e->FirstChildElement("max");
            ranges.emplace_back(domain_id(e->FirstChildElement("min")), max != nullptr ? domain_id(max) : UINT32_MAX);
        }
    }
    return ranges;
}

bool in_ranges(const std::vector<std::pair<uint32_t, uint32_t>>& ranges, uint32_t domain)
{
    for (const auto& [min, max] : ranges)
    {
        if (domain >= min && domain <= max)
        {
            return true;
        }
    }
    return false;
}

std::vector<std::string> topics_of(const XMLElement* rule, const char* kind)
{
    std::vector<std::string> topics;
    for (const XMLElement* criteria = rule->FirstChildElement(kind); criteria != nullptr;
         criteria = criteria->NextSiblingElement(kind))
    {
        const XMLElement* list = criteria->FirstChildElement("topics");
        for (const XMLElement* t = list != nullptr ? list->FirstChildElement("topic") : nullptr; t != nullptr;
             t = t->NextSiblingElement("topic"))
        {
            topics.push_back(text_of(t));
        }
    }
    return topics;
}

bool names(const std::vector<std::string>& patterns, const std::string& topic)
{
    for (const auto& pattern : patterns)
    {
        if (fnmatch(pattern.c_str(), topic.c_str(), 0) == 0)
        {
            return true;
        }
    }
    return false;
}

std::string normalized_subject(const std::string& name)
{
    std::string out;
    bool in_type = true;
    for (std::size_t i = 0; i < name.size(); ++i)
    {
        const char c = name[i];
        if (c == ' ' && (out.empty() || out.back() == ',' || out.back() == '=' || i + 1 == name.size() ||
                         name[i + 1] == ',' || name[i + 1] == '=' || name[i + 1] == ' '))
        {
            continue;
        }
        if (c == '=')
        {
            in_type = false;
        }
        else if (c == ',')
        {
            in_type = true;
        }
        out += in_type ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    }
    return out;
}

}  // namespace

std::string local_time_text(std::time_t time, const char* format)
{
    std::tm local{};
    localtime_r(&time, &local);
    char text[32];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

GovernanceFacts read_governance(const std::string& xml, uint32_t domain)
{
    XMLDocument document;
    const XMLElement* rules = parse(document, xml, "domain_access_rules");
    GovernanceFacts facts;
    for (const XMLElement* rule = rules->FirstChildElement("domain_rule"); rule != nullptr;
         rule = rule->NextSiblingElement("domain_rule"))
    {
        if (in_ranges(domains_of(rule->FirstChildElement("domains")), domain))
        {
            facts.covers_domain = true;
            facts.rtps_protection = text_of(rule->FirstChildElement("rtps_protection_kind"));
            if (facts.rtps_protection.empty())
            {
                facts.rtps_protection = "NONE";
            }
            return facts;
        }
    }
    return facts;
}

bool Grant::joins(uint32_t domain) const
{
    for (const auto& rule : rules)
    {
        if (rule.allow && in_ranges(rule.domains, domain))
        {
            return true;
        }
    }
    return default_allow;
}

bool Grant::allows(uint32_t domain, const std::string& topic, bool publish) const
{
    for (const auto& rule : rules)
    {
        if (in_ranges(rule.domains, domain) && names(publish ? rule.publish : rule.subscribe, topic))
        {
            return rule.allow;
        }
    }
    return default_allow;
}

std::optional<Grant> find_grant(const std::string& xml, const std::string& subject)
{
    XMLDocument document;
    const XMLElement* permissions = parse(document, xml, "permissions");
    for (const XMLElement* element = permissions->FirstChildElement("grant"); element != nullptr;
         element = element->NextSiblingElement("grant"))
    {
        Grant grant;
        grant.subject = text_of(element->FirstChildElement("subject_name"));
        if (!same_subject(grant.subject, subject))
        {
            continue;
        }
        const XMLElement* validity = element->FirstChildElement("validity");
        if (validity == nullptr)
        {
            throw std::runtime_error("the grant for \"" + subject + "\" has no <validity>");
        }
        grant.not_before = parse_local_time(validity->FirstChildElement("not_before") != nullptr
                                                ? validity->FirstChildElement("not_before")->GetText()
                                                : nullptr,
                                            "not_before");
        grant.not_after = parse_local_time(validity->FirstChildElement("not_after") != nullptr
                                               ? validity->FirstChildElement("not_after")->GetText()
                                               : nullptr,
                                           "not_after");
        for (const XMLElement* rule = element->FirstChildElement(); rule != nullptr; rule = rule->NextSiblingElement())
        {
            const bool allow = std::strcmp(rule->Name(), "allow_rule") == 0;
            if (allow || std::strcmp(rule->Name(), "deny_rule") == 0)
            {
                grant.rules.push_back({allow, domains_of(rule->FirstChildElement("domains")), topics_of(rule, "publish"),
                                       topics_of(rule, "subscribe")});
            }
        }
        grant.default_allow = text_of(element->FirstChildElement("default")) == "ALLOW";
        return grant;
    }
    return std::nullopt;
}

bool same_subject(const std::string& a, const std::string& b)
{
    return normalized_subject(a) == normalized_subject(b);
}

}  // namespace moxel::detail::security
