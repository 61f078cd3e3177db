#include "Figures.h"

#include <cmath>
#include <cstdio>
#include <sstream>

namespace moxel_bench {

void Figures::set(const std::string& key, std::optional<double> value)
{
    if (values_.find(key) == values_.end())
    {
        order_.push_back(key);
    }
    values_[key] = value;
}

std::optional<double> Figures::get(const std::string& key) const
{
    const auto it = values_.find(key);
    return it == values_.end() ? std::nullopt : it->second;
}

namespace {

struct Node
{
    std::vector<std::string> order;
    std::map<std::string, Node> children;
    std::optional<double> value;
    bool leaf = false;
};

std::string number(std::optional<double> value)
{
    if (!value || !std::isfinite(*value))
    {
        return "null";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", *value);
    return text;
}

void write(const Node& node, std::ostringstream& out, int depth)
{
    if (node.leaf)
    {
        out << number(node.value);
        return;
    }
    const std::string indent(static_cast<std::size_t>(depth + 1) * 2, ' ');
    out << "{\n";
    for (std::size_t i = 0; i < node.order.size(); ++i)
    {
        const std::string& name = node.order[i];
        out << indent << "\"" << name << "\": ";
        write(node.children.at(name), out, depth + 1);
        out << (i + 1 < node.order.size() ? ",\n" : "\n");
    }
    out << std::string(static_cast<std::size_t>(depth) * 2, ' ') << "}";
}

}  // namespace

std::string Figures::to_json() const
{
    Node root;
    for (const auto& key : order_)
    {
        Node* node = &root;
        std::size_t from = 0;
        for (;;)
        {
            const std::size_t dot = key.find('.', from);
            const std::string part = key.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
            if (node->children.find(part) == node->children.end())
            {
                node->order.push_back(part);
            }
            node = &node->children[part];
            if (dot == std::string::npos)
            {
                break;
            }
            from = dot + 1;
        }
        node->leaf = true;
        node->value = values_.at(key);
    }
    std::ostringstream out;
    write(root, out, 0);
    out << "\n";
    return out.str();
}

void print_targets(const std::vector<Target>& targets)
{
    std::printf("\n%-48s %14s %12s  %s\n", "target", "figure", "limit", "");
    for (const auto& target : targets)
    {
        const bool known = target.figure.has_value();
        const bool met = known && (target.comparison == "<=" ? *target.figure <= target.limit
                                                              : *target.figure >= target.limit);
        std::printf("%-48s %14s %3s %8s  %s\n", target.what.c_str(), number(target.figure).c_str(),
                    target.comparison.c_str(), number(target.limit).c_str(),
                    !known ? "not measured" : (met ? "met" : "MISSED"));
    }
}

}  // namespace moxel_bench
