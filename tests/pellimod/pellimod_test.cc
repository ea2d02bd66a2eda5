// What the product library shows the outside: its dynamic symbols.
#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

std::set<std::string> Symbols(const std::string& nmArgs) {
  std::string cmd = "nm -D " + nmArgs + " '" + HOLLIN_PELLIMOD_PATH + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::set<std::string> out;
  if (p == nullptr) return out;
  char line[4096];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    size_t sp = l.rfind(' ');
    std::string name = sp == std::string::npos ? l : l.substr(sp + 1);
    if (size_t at = name.find('@'); at != std::string::npos) name.resize(at);
    if (!name.empty()) out.insert(name);
  }
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

TEST(Pellimod, ExportsOnlyTheCInterfaceAndTheModuleConstructor) {
  EXPECT_EQ(Symbols("--defined-only"),
            (std::set<std::string>{"HollinStart", "HollinStatus", "HollinStop", "HollinLogsDrain",
                                   "HollinSetLogHook", "HollinFree", "RegisterPellimodModule"}));
}

TEST(Pellimod, NeedsExactlyThePlatformCallsItDeclares) {
  std::set<std::string> platform;
  for (const std::string& s : Symbols("--undefined-only")) {
    if (s.rfind("napi_", 0) == 0 || s.rfind("OH_", 0) == 0) platform.insert(s);
  }
  EXPECT_EQ(platform, (std::set<std::string>{"napi_module_register", "napi_define_properties",
                                             "napi_get_cb_info", "napi_typeof",
                                             "napi_get_value_string_utf8",
                                             "napi_create_string_utf8", "napi_get_undefined",
                                             "OH_LOG_Print"}));
}

}  // namespace
