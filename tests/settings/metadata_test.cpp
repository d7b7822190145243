/*
 * Checks the section metadata round trip. CMetaData::FillFromTable turns a section table into a
 * SectionList, ZRBK::ToParams turns that list into a tree whose "md" array holds one element per
 * row, and FillVecSectionsFromParams reads such a tree back into a list. The tests cover the
 * built-in tables, the difference between an empty value list and a null one, empty or absent
 * trees, stray or broken elements, and whether strings pooled in a CMetaData keep their addresses.
 * The last test pins the size and some rows of the built-in tables.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "metadata/bkp_metadata.h"
#include "settings/section_tables.h"
#include "std/error.h"

namespace {

using ZRBK::CMetaData;
using ZRBK::SectionEntry;
using ZRBK::SectionList;

// Collects a nullptr-terminated array of C strings. A null array also gives an empty vector, so by
// itself it cannot tell "no values" from "whole section".
std::vector<std::string> Names(const char* const* values) {
    std::vector<std::string> out;
    for (auto* p = values; p && *p; ++p) out.emplace_back(*p);
    return out;
}

void ExpectSameLists(const SectionList& a, const SectionList& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_STREQ(a[i].product, b[i].product);
        EXPECT_STREQ(a[i].version, b[i].version);
        EXPECT_STREQ(a[i].section, b[i].section);
        EXPECT_EQ(a[i].values == nullptr, b[i].values == nullptr) << a[i].section;
        EXPECT_EQ(Names(a[i].values), Names(b[i].values)) << a[i].section;
    }
}

TEST(Metadata, BuiltInTablesRoundTripThroughTheTreeForm) {
    // Each built-in table goes table → list → tree → list and must come back with the same
    // product, version, section and value names in the same order.
    for (auto table : {ZRBK::ServerStorageSections(), ZRBK::AdmPrivSections(), ZRBK::NagPrivSections()}) {
        CMetaData owner;
        SectionList list, back;
        owner.FillFromTable(table, list);
        owner.FillVecSectionsFromParams(ZRBK::ToParams(list).get(), back);
        ExpectSameLists(list, back);
    }
}

// `none` is a value list that holds only its terminator, and the "whole" row has no list at all.
// The first must keep a "c" key with no entries in the tree and come back as a non-null array
// whose first entry is nullptr; the second has no "c" key and comes back as null.
TEST(Metadata, EmptyValueListStaysDistinctFromWholeSection) {
    const char* const none[] = {nullptr};
    const SectionEntry rows[] = {{"1093", "1.0.0.0", "empty", none}, {"1093", "1.0.0.0", "whole", nullptr}};
    CMetaData owner;
    SectionList list, back;
    owner.FillFromTable(rows, list);
    auto tree = ZRBK::ToParams(list);
    const auto& md = tree->GetArray("md");
    EXPECT_TRUE(md[0].AsParams()->Has("c"));
    EXPECT_FALSE(md[1].AsParams()->Has("c"));
    owner.FillVecSectionsFromParams(tree.get(), back);
    ASSERT_EQ(back.size(), 2u);
    ASSERT_NE(back[0].values, nullptr);
    EXPECT_EQ(back[0].values[0], nullptr);
    EXPECT_EQ(back[1].values, nullptr);
}

// The output list is emptied before it is filled. An empty "md" array, a null tree and a tree
// without an "md" key each leave it empty, even when it held a row before.
TEST(Metadata, EmptyListAndAbsentTree) {
    CMetaData owner;
    SectionList list{{"x", "y", "z", nullptr}};
    auto tree = ZRBK::ToParams({});
    EXPECT_TRUE(tree->GetArray("md").empty());
    owner.FillVecSectionsFromParams(tree.get(), list);
    EXPECT_TRUE(list.empty());
    list.push_back({"x", "y", "z", nullptr});
    owner.FillVecSectionsFromParams(nullptr, list);
    EXPECT_TRUE(list.empty());
    ZRPAR::Params noMd;
    owner.FillVecSectionsFromParams(&noMd, list);
    EXPECT_TRUE(list.empty());
}

// "md" holds a plain string before the good element, and the good element's "c" holds an int32
// between two strings. The string element is skipped and so is the int, which leaves one row whose
// values are A and B.
TEST(Metadata, StrayElementsAreSkippedAndMissingFieldsFail) {
    auto good = ZRPAR::Params::Create();
    good->Replace("p", "1093");
    good->Replace("v", "1.0.0.0");
    good->Replace("s", "87");
    good->Replace("c", ZRPAR::Array{std::string("A"), std::int32_t{5}, std::string("B")});
    ZRPAR::Params tree;
    tree.Replace("md", ZRPAR::Array{std::string("stray"), good});
    CMetaData owner;
    SectionList list;
    owner.FillVecSectionsFromParams(&tree, list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(Names(list[0].values), (std::vector<std::string>{"A", "B"}));

    // The clone without "s" must not be skipped like a stray element: reading it throws a ZRPAR
    // error with kErrorNotFound.
    auto broken = good->Clone();
    broken->Delete("s");
    tree.Replace("md", ZRPAR::Array{broken});
    try {
        owner.FillVecSectionsFromParams(&tree, list);
        FAIL() << "a missing section name must fail";
    } catch (const ZRSTD::Error& e) {
        EXPECT_EQ(e.Module(), "ZRPAR");
        EXPECT_EQ(e.Code(), ZRPAR::kErrorNotFound);
    }
}

// The address from the first Pool call must still read "first" after 10000 more calls with strings
// of 0 to 49 'x's, many of them repeated. PoolList keeps its strings too, and a null list gives
// null.
TEST(Metadata, PooledStringsNeverMove) {
    CMetaData owner;
    const char* first = owner.Pool("first");
    const char* const names[] = {"a", "b", nullptr};
    const char* const* list = owner.PoolList(names);
    for (int i = 0; i < 10000; ++i) owner.Pool(std::string(i % 50, 'x'));
    EXPECT_STREQ(first, "first");
    EXPECT_EQ(Names(list), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(owner.PoolList(static_cast<const char* const*>(nullptr)), nullptr);
}

// Pins the built-in tables: 21 server-storage rows, 4 and 5 in the two private tables. Row 2 is
// section "87" with 43 values, row 4 has 12 values, row 12 "Packages" has one and row 20 is the
// last.
TEST(SectionTables, HaveTheirRowsAndValuesInOrder) {
    auto ss = ZRBK::ServerStorageSections();
    ASSERT_EQ(ss.size(), 21u);
    EXPECT_EQ(ZRBK::AdmPrivSections().size(), 4u);
    EXPECT_EQ(ZRBK::NagPrivSections().size(), 5u);
    EXPECT_STREQ(ss[2].section, "87");
    EXPECT_EQ(ZRBK::CountValues(ss[2].values), 43u);
    EXPECT_STREQ(ss[2].values[0], "ZRSRV_SP_REMOTE_CONNECT_TIMEOUT");
    EXPECT_STREQ(ss[2].values[42], "ZRSRV_ROLES_SYNC_ENABLED");
    EXPECT_STREQ(ss[4].section, "ZRSRV_MASTER_SRV");
    EXPECT_EQ(ZRBK::CountValues(ss[4].values), 12u);
    EXPECT_STREQ(ss[4].values[11], "ZRSRV_MASTER_SRV_PASSIVE_SLAVE");
    EXPECT_STREQ(ss[12].section, "Packages");
    EXPECT_EQ(ZRBK::CountValues(ss[12].values), 1u);
    EXPECT_STREQ(ss[20].section, "ZRSRV_DPE_SETTINGS");
}

}  // namespace
