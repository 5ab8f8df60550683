// Which indicator library the tray opens, in which order, and what it says when none loads.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/tray/indicator_library.hpp"

namespace tray = kelmo::platform::tray;

namespace {

// Drives the indicator loader through injected callbacks, so that each case decides which library
// names open and which symbols they lack. FakeLibraries answers the callbacks from its map and
// logs the names opened and closed; the tests compare these logs with the order of names in kAll.
// The address of this function serves as the non-null result for a symbol that is found. The last
// test leaves the fake out and loads the real library of the system.
void dummy() {}

// Libraries that "exist", each with the symbols it lacks; records what was asked.
struct FakeLibraries {
  std::map<std::string, std::set<std::string>> present;  // name → missing symbols
  std::vector<std::string> opened, closed;

  // The open and close callbacks capture this, so the object must stay in place for as long as the
  // loader is used.
  tray::LibraryLoader loader() {
    tray::LibraryLoader l;
    l.open = [this](const char* name) -> void* {
      opened.push_back(name);
      auto it = present.find(name);
      // The handle is the address of the map entry itself. Entries of a std::map do not move, so
      // symbol() and close() can cast it back to the same pair to find the missing symbols and the
      // name.
      return it == present.end() ? nullptr : &*it;
    };
    l.symbol = [](void* handle, const char* symbol) -> void* {
      auto* lib = static_cast<std::pair<const std::string, std::set<std::string>>*>(handle);
      return lib->second.count(symbol) ? nullptr : reinterpret_cast<void*>(&dummy);
    };
    l.close = [this](void* handle) {
      closed.push_back(static_cast<std::pair<const std::string, std::set<std::string>>*>(handle)->first);
    };
    l.last_error = [] { return std::string("cannot open shared object file"); };
    return l;
  }
};

const std::vector<std::string> kAll(tray::kIndicatorLibraries.begin(), tray::kIndicatorLibraries.end());

}  // namespace

TEST(TrayLoader, TriesTheFourNamesInOrderAndTakesTheFirstComplete) {
  struct Case {
    const char* name;
    std::map<std::string, std::set<std::string>> present;
    std::string chosen;
    std::vector<std::string> opened;
    std::vector<std::string> closed;
  } cases[] = {
      {"all_present", {{kAll[0], {}}, {kAll[1], {}}, {kAll[2], {}}, {kAll[3], {}}}, kAll[0], {kAll[0]}, {}},
      {"only_legacy_soname", {{kAll[1], {}}}, kAll[1], {kAll[0], kAll[1]}, {}},
      {"only_dev_symlink_of_legacy", {{kAll[3], {}}}, kAll[3], kAll, {}},
      {"first_lacks_a_function",
       {{kAll[0], {"app_indicator_set_title"}}, {kAll[2], {}}},
       kAll[2],
       {kAll[0], kAll[1], kAll[2]},
       {kAll[0]}},
  };
  for (auto& c : cases) {
    FakeLibraries libs{c.present, {}, {}};
    auto api = tray::load_indicator(libs.loader());
    ASSERT_TRUE(api) << c.name << ": " << api.error();
    EXPECT_EQ(api->library, c.chosen) << c.name;
    EXPECT_EQ(libs.opened, c.opened) << c.name;
    EXPECT_EQ(libs.closed, c.closed) << c.name;
    EXPECT_TRUE(api->new_with_path && api->set_status && api->set_menu && api->set_icon_full && api->set_title &&
                api->set_secondary_activate_target)
        << c.name;
  }
}

TEST(TrayLoader, NoLibraryIsAnErrorNamingEveryNameTried) {
  // The first round has no library at all, the second has two that each lack a function. Every one
  // that opened must be closed again, so the closed count is 0 and then 2.
  for (const auto& present : std::vector<std::map<std::string, std::set<std::string>>>{
           {}, {{kAll[0], {"app_indicator_new_with_path"}}, {kAll[3], {"app_indicator_set_menu"}}}}) {
    FakeLibraries libs{present, {}, {}};
    auto api = tray::load_indicator(libs.loader());
    ASSERT_FALSE(api);
    EXPECT_EQ(libs.opened, kAll);
    EXPECT_NE(api.error().find("libayatana-appindicator3.so.1, libappindicator3.so.1, libayatana-appindicator3.so, "
                               "libappindicator3.so"),
              std::string::npos)
        << api.error();
    EXPECT_EQ(libs.closed.size(), present.size());
  }
}

TEST(TrayLoader, TheSystemLibraryLoadsHere) {
  const auto& api = tray::system_indicator();
  ASSERT_TRUE(api) << api.error();
  EXPECT_EQ(api->library, kAll[0]);
  // Equal addresses show that a second call returns the same stored result and not a new one.
  EXPECT_EQ(&tray::system_indicator(), &api);
}
