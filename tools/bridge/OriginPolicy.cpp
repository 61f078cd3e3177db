#include "OriginPolicy.h"

#include <asio/ip/address.hpp>

#include <algorithm>
#include <cctype>

namespace moxel::bridge {
namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The name part of a Host header ("[::1]:8765" -> "::1", "box:8765" ->
// "box"), or "" when it is not one.
std::string host_name_of(const std::string& host)
{
    if (!host.empty() && host[0] == '[')
    {
        const auto close = host.find(']');
        const bool rest_is_port = close != std::string::npos &&
                                  (close + 1 == host.size() || host[close + 1] == ':');
        return rest_is_port ? host.substr(1, close - 1) : "";
    }
    return host.substr(0, host.find(':'));
}

bool parses_as_address(const std::string& text, asio::ip::address& address)
{
    std::error_code ec;
    address = asio::ip::make_address(text, ec);
    return !ec;
}

}  // namespace

std::string url_host(const std::string& host)
{
    return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

OriginPolicy::OriginPolicy(std::string listen_address, uint16_t port, std::vector<std::string> extra_origins,
                           std::string machine_name)
    : address_(std::move(listen_address)), port_(port), extra_(std::move(extra_origins)),
      machine_(lower(std::move(machine_name)))
{
    asio::ip::address address;
    if (parses_as_address(address_, address))
    {
        wildcard_ = address.is_unspecified();
        loopback_ = address.is_loopback();
    }
}

std::vector<std::string> OriginPolicy::fixed_origins() const
{
    const std::string port = std::to_string(port_);
    std::vector<std::string> list;
    if (!wildcard_)
    {
        list.push_back("http://" + url_host(address_) + ":" + port);
    }
    if (loopback_)
    {
        list.push_back("http://localhost:" + port);
    }
    list.insert(list.end(), extra_.begin(), extra_.end());
    return list;
}

bool OriginPolicy::names_the_bridge(const std::string& host_name) const
{
    asio::ip::address named;
    if (parses_as_address(host_name, named))
    {
        asio::ip::address listening;
        if (wildcard_ && parses_as_address(address_, listening))
        {
            // 0.0.0.0 takes IPv4 connections only; :: takes both.
            return listening.is_v6() || named.is_v4();
        }
        return parses_as_address(address_, listening) && named == listening;
    }
    if (host_name == "localhost")
    {
        return loopback_ || wildcard_;
    }
    return !machine_.empty() && (host_name == machine_ || host_name == machine_ + ".local");
}

bool OriginPolicy::allows(const std::string& origin, const std::string& host) const
{
    if (origin.empty())
    {
        return true;
    }
    const std::vector<std::string> fixed = fixed_origins();
    if (std::find(fixed.begin(), fixed.end(), origin) != fixed.end())
    {
        return true;
    }
    const std::string page = lower(origin);
    const std::string target = lower(host);
    const bool same_origin = page == "http://" + target || page == "https://" + target;
    return same_origin && names_the_bridge(host_name_of(target));
}

}  // namespace moxel::bridge
