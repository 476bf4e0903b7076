// Libraries loaded at run time by a list of names, with a table of entry points.
#include "platform/shared_library.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A library every system has, one of its functions that takes no arguments and returns a
// string, and a name no system has.
#ifdef _WIN32
constexpr const char* kPresentLibrary = "kernel32.dll";
constexpr const char* kTextFunction = "GetCommandLineA";
constexpr const char* kAbsentLibrary = "libtagmend-absent.dll";
#else
constexpr const char* kPresentLibrary = "libz.so.1";
constexpr const char* kTextFunction = "zlibVersion";
constexpr const char* kAbsentLibrary = "libtagmend-absent.so.1";
#endif

struct TextAPI {
  // Has to match the real signature of kTextFunction on either system: a symbol looked up by name
  // carries no type, so a mismatch would show only when the call is made.
  const char* (*text)();
};

constexpr platform::EntryPoint<TextAPI> kTextEntryPoints[] = {
    {kTextFunction, platform::fillMember<&TextAPI::text>},
};

// The first entry resolves and the second cannot, so a failure with this table comes from the
// lookup of a function, not from opening the library.
constexpr platform::EntryPoint<TextAPI> kMissingEntryPoints[] = {
    {kTextFunction, platform::fillMember<&TextAPI::text>},
    {"tagmend_absent_function", platform::fillMember<&TextAPI::text>},
};

TEST(SharedLibrary, OpensByNameAndResolvesATable) {
  base::Result<platform::SharedLibrary> library = platform::SharedLibrary::open(kPresentLibrary);
  ASSERT_TRUE(library) << library.error().message();
  EXPECT_STREQ(kPresentLibrary, library->name());
  // Starts with a null pointer, so the non-null check below proves that resolving the table filled
  // it in.
  TextAPI api{};
  std::optional<std::string> lacking =
      platform::resolveEntryPoints<TextAPI>(*library, kTextEntryPoints, api);
  ASSERT_FALSE(lacking) << *lacking;
  ASSERT_NE(nullptr, api.text);
  EXPECT_NE(nullptr, api.text());

  // The result is empty on success and otherwise holds the reason, which names the library but not
  // the function it lacks.
  EXPECT_EQ(std::string(kPresentLibrary) + " lacks a function this program needs",
            platform::resolveEntryPoints<TextAPI>(*library, kMissingEntryPoints, api));
}

TEST(SharedLibrary, AMissingLibraryFailsWithTheLoadersWordsNamingIt) {
  base::Result<platform::SharedLibrary> library = platform::SharedLibrary::open(kAbsentLibrary);
  ASSERT_FALSE(library);
#ifdef _WIN32
  const std::string& message = library.error().message();
  // The loader's wording is left open here: only the name and the ": " after it are compared, 21 +
  // 2 = 23 characters, and then some text must follow.
  EXPECT_EQ(std::string(kAbsentLibrary) + ": ",
            message.substr(0, std::string(kAbsentLibrary).size() + 2));
  EXPECT_GT(message.size(), std::string(kAbsentLibrary).size() + 2);
#else
  EXPECT_EQ(
      std::string(kAbsentLibrary) + ": cannot open shared object file: No such file or directory",
      library.error().message());
#endif
}

TEST(OpenFirst, KeepsTheFirstLibraryAcceptedAndNamesWhyEachOtherWasNot) {
  TextAPI api{};
  std::vector<std::string> offered;
  // Returning nothing accepts the library; returning a string turns it down with that reason.
  auto accept = [&](const platform::SharedLibrary& library) -> std::optional<std::string> {
    offered.push_back(library.name());
    return platform::resolveEntryPoints<TextAPI>(library, kTextEntryPoints, api);
  };
  // The absent name comes first, so success depends on going on after a failed open.
  const char* names[] = {kAbsentLibrary, kPresentLibrary};
  base::Result<const char*> name = platform::openFirst(names, "cannot load it: ", accept);
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_STREQ(kPresentLibrary, *name);
  // A library that did not open is never offered to the callback.
  EXPECT_EQ(std::vector<std::string>{kPresentLibrary}, offered);
  // The library stays mapped once its value is gone: its entry points still answer.
  EXPECT_NE(nullptr, api.text());

  auto refuse = [](const platform::SharedLibrary& library) -> std::optional<std::string> {
    return std::string(library.name()) + " is not the one";
  };
  // The same name twice gives two refusals: repeated names are tried again, not merged.
  const char* twice[] = {kPresentLibrary, kPresentLibrary};
  name = platform::openFirst(twice, "cannot load it: ", refuse);
  ASSERT_FALSE(name);
  // The prefix appears once, and "; " stands only between the reasons.
  EXPECT_EQ(std::string("cannot load it: ") + kPresentLibrary + " is not the one; " +
                kPresentLibrary + " is not the one",
            name.error().message());
}

}  // namespace
