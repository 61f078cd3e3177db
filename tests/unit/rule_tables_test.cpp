// The client's pure rules as tables: which writer-reader pairs cannot match
// and why, what a name in /dev/shm is, and what a governance or permissions
// document says.
#include "discovery/EndpointFacts.h"
#include "security/Documents.h"
#include "shared_memory/SharedMemoryNames.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using moxel::detail::EndpointFacts;
using moxel::detail::SharedMemoryName;
namespace security = moxel::detail::security;

// --- match_blockers: the writer-reader pairs that cannot match -------------

struct MatchCase
{
    const char* name;
    std::function<void(EndpointFacts& writer, EndpointFacts& reader)> change;
    std::vector<std::string> blockers;
};

void PrintTo(const MatchCase& c, std::ostream* out)
{
    *out << c.name;
}

class MatchBlockers : public ::testing::TestWithParam<MatchCase>
{
};

TEST_P(MatchBlockers, NameWhatStopsThePair)
{
    const MatchCase& c = GetParam();
    EndpointFacts writer;
    writer.type_name = "moxel::BusMessage";
    writer.durability = 1;  // transient-local
    EndpointFacts reader = writer;
    c.change(writer, reader);
    EXPECT_EQ(moxel::detail::match_blockers(writer, reader), c.blockers);
}

const eprosima::fastrtps::Duration_t one_second{1, 0};

INSTANTIATE_TEST_SUITE_P(
    Pairs, MatchBlockers,
    ::testing::Values(
        MatchCase{"Alike", [](EndpointFacts&, EndpointFacts&) {}, {}},
        MatchCase{"OtherType", [](EndpointFacts& w, EndpointFacts&) { w.type_name = "other::Type"; }, {"TYPE"}},
        MatchCase{"BestEffortWriterReliableReader", [](EndpointFacts& w, EndpointFacts&) { w.reliable = false; },
                  {"RELIABILITY"}},
        MatchCase{"ReliableWriterBestEffortReader", [](EndpointFacts&, EndpointFacts& r) { r.reliable = false; }, {}},
        MatchCase{"VolatileWriterTransientLocalReader", [](EndpointFacts& w, EndpointFacts&) { w.durability = 0; },
                  {"DURABILITY"}},
        MatchCase{"TransientLocalWriterVolatileReader", [](EndpointFacts&, EndpointFacts& r) { r.durability = 0; },
                  {}},
        MatchCase{"ExclusiveOwnership", [](EndpointFacts& w, EndpointFacts&) { w.exclusive_ownership = true; },
                  {"OWNERSHIP"}},
        MatchCase{"WriterDeadlineLonger",
                  [](EndpointFacts& w, EndpointFacts& r) {
                      r.deadline = one_second;
                      w.deadline = eprosima::fastrtps::Duration_t(2, 0);
                  },
                  {"DEADLINE"}},
        MatchCase{"ReaderWithoutPositiveAcks",
                  [](EndpointFacts&, EndpointFacts& r) { r.disable_positive_acks = true; }, {"DISABLEPOSITIVEACKS"}},
        MatchCase{"WriterLeaseLonger",
                  [](EndpointFacts& w, EndpointFacts& r) {
                      r.liveliness_lease = one_second;
                      w.liveliness_lease = eprosima::fastrtps::Duration_t(2, 0);
                  },
                  {"LIVELINESS"}},
        MatchCase{"Xcdr2OnlyWriter", [](EndpointFacts& w, EndpointFacts&) { w.representations = {2}; },
                  {"DATA_REPRESENTATION"}},
        MatchCase{"Xcdr1FirstWriter", [](EndpointFacts& w, EndpointFacts&) { w.representations = {0, 2}; }, {}},
        MatchCase{"Xcdr2WriterXcdr2Reader",
                  [](EndpointFacts& w, EndpointFacts& r) {
                      w.representations = {2};
                      r.representations = {0, 2};
                  },
                  {}},
        MatchCase{"OtherPartition", [](EndpointFacts& w, EndpointFacts&) { w.partitions = {"a"}; }, {"PARTITION"}},
        MatchCase{"PartitionPattern",
                  [](EndpointFacts& w, EndpointFacts& r) {
                      w.partitions = {"sensors/left"};
                      r.partitions = {"sensors/*"};
                  },
                  {}},
        MatchCase{"SeveralAtOnce",
                  [](EndpointFacts& w, EndpointFacts&) {
                      w.reliable = false;
                      w.durability = 0;
                      w.partitions = {"a"};
                  },
                  {"RELIABILITY", "DURABILITY", "PARTITION"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- classify_shared_memory_name: what a name in /dev/shm is --------------

struct NameCase
{
    const char* name;
    std::string file;
    SharedMemoryName::Kind kind;
    uint32_t port;
    std::string base;
};

void PrintTo(const NameCase& c, std::ostream* out)
{
    *out << c.name;
}

class SharedMemoryNames : public ::testing::TestWithParam<NameCase>
{
};

TEST_P(SharedMemoryNames, AreClassifiedExactly)
{
    const NameCase& c = GetParam();
    const SharedMemoryName got = moxel::detail::classify_shared_memory_name(c.file);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(got.base, c.base);
}

using Kind = SharedMemoryName::Kind;

INSTANTIATE_TEST_SUITE_P(
    Names, SharedMemoryNames,
    ::testing::Values(
        NameCase{"Segment", "fastrtps_0123456789abcdef", Kind::segment, 0, "fastrtps_0123456789abcdef"},
        NameCase{"SegmentLock", "fastrtps_0123456789ABCDEF_el", Kind::segment_lock, 0, "fastrtps_0123456789ABCDEF"},
        NameCase{"Port", "fastrtps_port7411", Kind::port, 7411, "fastrtps_port7411"},
        NameCase{"PortLock", "fastrtps_port7411_el", Kind::port_lock, 7411, "fastrtps_port7411"},
        NameCase{"PortMutex", "sem.fastrtps_port7411_mutex", Kind::port_mutex, 7411, "fastrtps_port7411"},
        NameCase{"HighestPort", "fastrtps_port65535", Kind::port, 65535, "fastrtps_port65535"},
        NameCase{"PortTooHigh", "fastrtps_port65536", Kind::unrelated, 0, ""},
        NameCase{"PortWithTooManyDigits", "fastrtps_port000007411", Kind::unrelated, 0, ""},
        NameCase{"SegmentIdTooShort", "fastrtps_0123456789abcde", Kind::unrelated, 0, ""},
        NameCase{"SegmentIdNotHex", "fastrtps_0123456789abcdeg", Kind::unrelated, 0, ""},
        NameCase{"SegmentMutex", "sem.fastrtps_0123456789abcdef_mutex", Kind::unrelated, 0, ""},
        NameCase{"ShortName", "ab", Kind::unrelated, 0, ""},
        NameCase{"Empty", "", Kind::unrelated, 0, ""},
        NameCase{"OtherProgram", "pulse-shm-1234", Kind::unrelated, 0, ""},
        NameCase{"PrefixAlone", "fastrtps_", Kind::unrelated, 0, ""},
        NameCase{"PortWordAlone", "fastrtps_port", Kind::unrelated, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- read_governance: what a governance document says for a domain --------

std::string governance(const std::string& domain_rules)
{
    return "<?xml version=\"1.0\"?><dds><domain_access_rules>" + domain_rules + "</domain_access_rules></dds>";
}

std::string domain_rule(const std::string& domains, const std::string& rtps = "")
{
    return "<domain_rule><domains>" + domains + "</domains>" +
           (rtps.empty() ? std::string() : "<rtps_protection_kind>" + rtps + "</rtps_protection_kind>") +
           "</domain_rule>";
}

struct GovernanceCase
{
    const char* name;
    std::string xml;
    uint32_t domain;
    bool covers;
    std::string rtps;
};

void PrintTo(const GovernanceCase& c, std::ostream* out)
{
    *out << c.name;
}

class ReadGovernance : public ::testing::TestWithParam<GovernanceCase>
{
};

TEST_P(ReadGovernance, SaysWhetherTheDomainIsCoveredAndHow)
{
    const GovernanceCase& c = GetParam();
    const auto facts = security::read_governance(c.xml, c.domain);
    EXPECT_EQ(facts.covers_domain, c.covers);
    EXPECT_EQ(facts.rtps_protection, c.rtps);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ReadGovernance,
    ::testing::Values(
        GovernanceCase{"Range", governance(domain_rule("<id_range><min>0</min><max>230</max></id_range>")), 17, true,
                       "NONE"},
        GovernanceCase{"BeyondTheRange", governance(domain_rule("<id_range><min>0</min><max>230</max></id_range>")),
                       231, false, ""},
        GovernanceCase{"SingleId", governance(domain_rule("<id>5</id>", "SIGN")), 5, true, "SIGN"},
        GovernanceCase{"OtherId", governance(domain_rule("<id>5</id>")), 6, false, ""},
        GovernanceCase{"FirstRuleThatCoversWins",
                       governance(domain_rule("<id>3</id>", "ENCRYPT") + domain_rule("<id>3</id>", "NONE")), 3, true,
                       "ENCRYPT"},
        GovernanceCase{"SecondRule", governance(domain_rule("<id>1</id>") + domain_rule("<id>2</id>", "SIGN")), 2,
                       true, "SIGN"},
        GovernanceCase{"OpenRange", governance(domain_rule("<id_range><min>10</min></id_range>")), 200, true, "NONE"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadGovernance, RefusesMalformedDocumentsSayingWhat)
{
    EXPECT_THROW(security::read_governance("<dds><domain_access_rules>", 0), std::runtime_error);
    EXPECT_THROW(security::read_governance("<dds><something_else/></dds>", 0), std::runtime_error);
}

// --- find_grant and same_subject: whose grant a permissions document holds -

struct SubjectCase
{
    const char* name;
    std::string a, b;
    bool same;
};

void PrintTo(const SubjectCase& c, std::ostream* out)
{
    *out << c.name;
}

class SameSubject : public ::testing::TestWithParam<SubjectCase>
{
};

TEST_P(SameSubject, ComparesAsRfc2253Names)
{
    const SubjectCase& c = GetParam();
    EXPECT_EQ(security::same_subject(c.a, c.b), c.same);
    EXPECT_EQ(security::same_subject(c.b, c.a), c.same);
}

INSTANTIATE_TEST_SUITE_P(
    Names, SameSubject,
    ::testing::Values(SubjectCase{"Equal", "CN=Vesk_Service", "CN=Vesk_Service", true},
                      SubjectCase{"SpacesAroundSeparators", "CN=Vesk_Service,O=Bus", "CN = Vesk_Service , O = Bus",
                                  true},
                      SubjectCase{"CaseOfTheType", "cn=Vesk_Service", "CN=Vesk_Service", true},
                      SubjectCase{"CaseOfTheValueCounts", "CN=vesk_service", "CN=Vesk_Service", false},
                      SubjectCase{"OtherName", "CN=Pold_Service", "CN=Vesk_Service", false},
                      SubjectCase{"MoreAttributes", "CN=Vesk_Service,O=Bus", "CN=Vesk_Service", false},
                      SubjectCase{"SpaceInsideTheValueCounts", "CN=Vesk Service", "CN=VeskService", false}),
    [](const auto& info) { return std::string(info.param.name); });

std::string permissions(const std::string& grants)
{
    return "<?xml version=\"1.0\"?><dds><permissions>" + grants + "</permissions></dds>";
}

std::string grant(const std::string& subject, const std::string& rules,
                  const std::string& validity = "<validity><not_before>2020-01-01T00:00:00</not_before>"
                                                "<not_after>2040-01-01T00:00:00</not_after></validity>")
{
    return "<grant name=\"g\"><subject_name>" + subject + "</subject_name>" + validity + rules +
           "<default>DENY</default></grant>";
}

TEST(FindGrant, FindsTheSubjectsGrantAndReadsItsRulesInOrder)
{
    const std::string xml = permissions(
        grant("CN=Pold_Service", "<allow_rule><domains><id>0</id></domains><publish><topics><topic>*</topic></topics>"
                                 "</publish></allow_rule>") +
        grant("CN = Vesk_Service",
              "<deny_rule><domains><id>0</id></domains><publish><topics><topic>Secret*</topic></topics></publish>"
              "</deny_rule><allow_rule><domains><id_range><min>0</min><max>3</max></id_range></domains><publish>"
              "<topics><topic>Command</topic><topic>Secret1</topic></topics></publish><subscribe><topics>"
              "<topic>Telemetry</topic></topics></subscribe></allow_rule>"));
    const auto found = security::find_grant(xml, "CN=Vesk_Service");
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->joins(2));
    EXPECT_FALSE(found->joins(4));
    EXPECT_TRUE(found->allows(0, "Command", true));
    EXPECT_FALSE(found->allows(0, "Command", false)) << "granted for publishing only";
    EXPECT_TRUE(found->allows(1, "Telemetry", false));
    EXPECT_FALSE(found->allows(0, "Secret1", true)) << "the deny rule comes first";
    EXPECT_TRUE(found->allows(1, "Secret1", true)) << "the deny rule is for domain 0 only";
    EXPECT_FALSE(found->allows(0, "Other", true)) << "the default denies";
    EXPECT_FALSE(security::find_grant(xml, "CN=Nobody"));
}

TEST(FindGrant, RefusesAGrantWithoutValidDatesAndMalformedDocuments)
{
    EXPECT_THROW(security::find_grant(permissions(grant("CN=A", "", "")), "CN=A"), std::runtime_error);
    EXPECT_THROW(security::find_grant(permissions(grant("CN=A", "", "<validity><not_before>soon</not_before>"
                                                                     "<not_after>later</not_after></validity>")),
                                      "CN=A"),
                 std::runtime_error);
    EXPECT_THROW(security::find_grant("<dds><permissions>", "CN=A"), std::runtime_error);
}

}  // namespace
