#include "Report.h"

#include "moxel/Text.h"

std::string format_report(const char* kind, const std::string& source, const std::string& dest,
                          const std::string& type, const std::vector<uint8_t>& data)
{
    // Control bytes of a peer's texts cannot forge report lines or drive the terminal.
    const std::string printable_source = moxel::text::escape_control_bytes(source);
    const std::string printable_type = moxel::text::escape_control_bytes(type);
    std::string out;
    out.reserve(64 + printable_source.size() + dest.size() + printable_type.size() + data.size() * 4);
    out += kind;
    out += " received from ";
    out += printable_source;
    out += " to ";
    out += dest;
    out += "\nType: ";
    out += printable_type;
    out += "\nData (";
    out += std::to_string(data.size());
    out += " bytes): ";
    for (std::size_t i = 0; i < data.size(); ++i)
    {
        if (i > 0)
        {
            out += ", ";
        }
        // Upper-case, no leading zero.
        moxel::text::append_hex(out, data[i], false);
    }
    out += '\n';
    return out;
}
