#include "MetricsText.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace moxel::bridge {
namespace {

// The length of the UTF-8 sequence at `at`, or 0 when it is not one.
std::size_t utf8_length(const std::string& text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || at + length > text.size())
    {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i)
    {
        if ((byte(at + i) & 0xc0) != 0x80)
        {
            return 0;
        }
    }
    return length;
}

std::string number(double value)
{
    if (std::isnan(value))
    {
        return "NaN";
    }
    if (std::isinf(value))
    {
        return value > 0 ? "+Inf" : "-Inf";
    }
    // The shortest of these that reads back as the value: 0.1, not 0.10000000000000001.
    char text[32];
    for (const char* format : {"%.15g", "%.17g"})
    {
        std::snprintf(text, sizeof text, format, value);
        if (std::strtod(text, nullptr) == value)
        {
            break;
        }
    }
    return text;
}

}  // namespace

std::string MetricsText::escaped(const std::string& value)
{
    std::string out;
    out.reserve(value.size());
    for (std::size_t at = 0; at < value.size();)
    {
        const std::size_t length = utf8_length(value, at);
        if (length == 0)
        {
            out += "\xef\xbf\xbd";  // U+FFFD
            ++at;
            continue;
        }
        const char c = value[at];
        if (c == '\\')
        {
            out += "\\\\";
        }
        else if (c == '"')
        {
            out += "\\\"";
        }
        else if (c == '\n')
        {
            out += "\\n";
        }
        else
        {
            out.append(value, at, length);
        }
        at += length;
    }
    return out;
}

void MetricsText::family(const std::string& name, const char* type, const std::string& help)
{
    // HELP escapes only backslash and line feed.
    std::string text;
    for (const char c : help)
    {
        text += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : std::string(1, c);
    }
    text_ += "# HELP " + name + " " + text + "\n# TYPE " + name + " " + type + "\n";
}

void MetricsText::labels_and_value(const Labels& labels, const std::string& value)
{
    if (!labels.empty())
    {
        text_ += '{';
        for (std::size_t i = 0; i < labels.size(); ++i)
        {
            text_ += (i > 0 ? "," : "") + labels[i].first + "=\"" + escaped(labels[i].second) + "\"";
        }
        text_ += '}';
    }
    text_ += ' ' + value + '\n';
}

void MetricsText::sample(const std::string& name, const Labels& labels, double value)
{
    text_ += name;
    labels_and_value(labels, number(value));
}

void MetricsText::sample(const std::string& name, const Labels& labels, uint64_t value)
{
    text_ += name;
    labels_and_value(labels, std::to_string(value));
}

void MetricsText::histogram(const std::string& name, const Labels& labels, const std::vector<double>& bounds,
                            const std::vector<uint64_t>& counts, double sum)
{
    uint64_t cumulative = 0;
    for (std::size_t i = 0; i < counts.size(); ++i)
    {
        cumulative += counts[i];
        Labels with = labels;
        with.emplace_back("le", i < bounds.size() ? number(bounds[i]) : "+Inf");
        sample(name + "_bucket", with, cumulative);
    }
    sample(name + "_sum", labels, sum);
    sample(name + "_count", labels, cumulative);
}

}  // namespace moxel::bridge
