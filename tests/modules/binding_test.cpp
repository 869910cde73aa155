// The binding and the tables over a recording fake of the dynamic-library
// interface: which files are opened and which names are looked up, in which
// order. ELF modules cannot export decorated names, so only a fake can show
// that every row asks for "_<export>@<N>" with its own N.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "modules/module_binding.h"
#include "modules/module_call.h"
#include "modules/module_service.h"
#include "support/log_writer.h"
#include "tests/common/test_env.h"
#include "tests/modules/expected_rows.h"
#include "tests/modules/table_walk.h"

namespace ostral::test {
namespace {

class FakeLibraries final : public DynamicLibraryApi {
public:
  bool FileExists(const std::string &path) override {
    existsQueries.push_back(path);
    return fileExists;
  }
  void *Open(const std::string &path) override {
    opened.push_back(path);
    return openFails ? nullptr : &handle_;
  }
  void *Symbol(void *handle, const std::string &name) override {
    EXPECT_EQ(handle, &handle_);
    lookups.push_back(name);
    const auto found = symbols.find(name);
    return found == symbols.end() ? nullptr : found->second;
  }
  void Close(void *handle) override {
    EXPECT_EQ(handle, &handle_);
    ++closed;
  }
  int LastError() override { return ENOEXEC; }

  bool fileExists = true;
  bool openFails = false;
  std::map<std::string, void *> symbols;
  std::vector<std::string> existsQueries;
  std::vector<std::string> opened;
  std::vector<std::string> lookups;
  int closed = 0;

private:
  int handle_ = 0;
};

TEST(ModuleBindingTest, ComposesThePathWithOneSeparator) {
  for (const std::string directory : {"/opt/agent", "/opt/agent/"}) {
    FakeLibraries libraries;
    ModuleBinding binding(libraries);
    EXPECT_TRUE(binding.Load(directory, "ZELCATM.dll"));
    EXPECT_EQ(libraries.opened, std::vector<std::string>{"/opt/agent/ZELCATM.dll"}) << directory;
    EXPECT_EQ(binding.path(), u"/opt/agent/ZELCATM.dll");
  }
}

TEST(ModuleBindingTest, LoadsOnceAndUnloadsOnDestruction) {
  FakeLibraries libraries;
  {
    ModuleBinding binding(libraries);
    ASSERT_TRUE(binding.Load("/a", "ZELCCARD.dll"));
    EXPECT_TRUE(binding.Load("/b", "ZELCATM.dll")) << "a held module is kept";
    EXPECT_EQ(libraries.opened.size(), 1u);
    EXPECT_EQ(binding.path(), u"/a/ZELCCARD.dll");
  }
  EXPECT_EQ(libraries.closed, 1);
}

TEST(ModuleBindingTest, MissingFileKeepsThePathAndOpensNothing) {
  FakeLibraries libraries;
  libraries.fileExists = false;
  ModuleBinding binding(libraries);
  EXPECT_FALSE(binding.Load("/opt/agent", "ZELCATM.dll"));
  EXPECT_FALSE(binding.loaded());
  EXPECT_TRUE(libraries.opened.empty());
  EXPECT_EQ(binding.path(), u"/opt/agent/ZELCATM.dll");
  EXPECT_EQ(binding.lastError(), ENOENT);
  EXPECT_EQ(binding.Resolve("ReadSN", 0), nullptr);
  EXPECT_TRUE(libraries.lookups.empty()) << "nothing is looked up without a module";
}

TEST(ModuleBindingTest, EmptyDirectoryIsRefused) {
  FakeLibraries libraries;
  ModuleBinding binding(libraries);
  EXPECT_FALSE(binding.Load("", "ZELCATM.dll"));
  EXPECT_TRUE(libraries.existsQueries.empty()) << "a bare file name never reaches the search path";
}

TEST(ModuleBindingTest, UnloadDiscardsModuleAndPath) {
  FakeLibraries libraries;
  ModuleBinding binding(libraries);
  ASSERT_TRUE(binding.Load("/a", "ZELCATM.dll"));
  binding.Unload();
  EXPECT_FALSE(binding.loaded());
  EXPECT_TRUE(binding.path().empty());
  EXPECT_EQ(libraries.closed, 1);
  binding.Unload();
  EXPECT_EQ(libraries.closed, 1);
}

TEST(ModuleBindingTest, LooksUpThePlainNameThenTheDecoratedName) {
  FakeLibraries libraries;
  int plain = 0;
  int decorated = 0;
  libraries.symbols["_VerifyANPin@4"] = &decorated;
  ModuleBinding binding(libraries);
  ASSERT_TRUE(binding.Load("/a", "ZELCATM.dll"));

  EXPECT_EQ(binding.Resolve("VerifyANPin", 4), &decorated);
  EXPECT_EQ(libraries.lookups, (std::vector<std::string>{"VerifyANPin", "_VerifyANPin@4"}));

  libraries.symbols["VerifyANPin"] = &plain;
  libraries.lookups.clear();
  EXPECT_EQ(binding.Resolve("VerifyANPin", 4), &plain);
  EXPECT_EQ(libraries.lookups, std::vector<std::string>{"VerifyANPin"}) << "the plain name wins";

  libraries.lookups.clear();
  EXPECT_EQ(binding.Resolve("", 0), nullptr);
  EXPECT_TRUE(libraries.lookups.empty());
  EXPECT_EQ(DecoratedExportName("GetSN", 0), "_GetSN@0");
}

// A module built with decorated names only.
int32_t decoratedCalls = 0;
std::u16string decoratedArgument;
int32_t DecoratedVerifyPin(const char16_t *pin) {
  ++decoratedCalls;
  decoratedArgument = pin;
  return 77;
}

class FakeServiceTest : public ::testing::Test {
protected:
  FakeServiceTest() : log_(logRoot_.path(), "ostral45") {
    WriteTextFile(agentDir_.path() / "setting.ini", ModuleSecretSettings());
  }

  std::unique_ptr<ModuleService> LoadedService(ModuleKind kind) {
    std::unique_ptr<ModuleService> service =
        CreateModuleService(kind, ServiceOptions{&libraries_, {}, 600, {}});
    EXPECT_EQ(service->Load(agentDir_.path().string(), "module.dll"), 1);
    EXPECT_EQ(service->Init(5), 1);
    return service;
  }

  CallReply Call(ModuleService &service, const CallSlots &slots) {
    return CallModuleFunction(service, slots, ModuleCallContext{log_, agentDir_.path()});
  }

  FakeLibraries libraries_;
  TempDir agentDir_;
  TempDir logRoot_;
  LogWriter log_;
};

TEST_F(FakeServiceTest, DecoratedExportIsCalledThroughTheSecondLookup) {
  libraries_.symbols["_VerifyPin@4"] = reinterpret_cast<void *>(&DecoratedVerifyPin);
  std::unique_ptr<ModuleService> service = LoadedService(ModuleKind::Atm);
  CallSlots slots;
  slots[0] = u"VerifyPin";
  slots[1] = u"1234";
  EXPECT_EQ(Call(*service, slots), "||0||77||");
  EXPECT_EQ(decoratedCalls, 1);
  EXPECT_EQ(decoratedArgument, u"1234");
}

// Every row of every table looks each of its exports up under the plain name
// and then under "_<name>@<4 x arguments>"; with nothing exported, nothing is
// called, and a call that needs the answer of the one before is not looked up.
TEST_F(FakeServiceTest, EveryRowLooksUpItsDecoratedNames) {
  for (ModuleKind kind : {ModuleKind::Capi, ModuleKind::Pkcs11, ModuleKind::Card, ModuleKind::Atm}) {
    std::unique_ptr<ModuleService> service = LoadedService(kind);
    const std::vector<ExpectedRow> &rows = ExpectedRows(kind);
    for (std::size_t index = 0; index < rows.size(); ++index) {
      const ExpectedRow &row = rows[index];
      libraries_.lookups.clear();
      Call(*service, WalkSlots(row, static_cast<int>(index)));
      std::vector<std::string> expected;
      for (const ExpectedCall &call : row.calls) {
        // With nothing exported there is no digest, so nothing signs one.
        if (call.arguments.starts_with("H"))
          break;
        expected.emplace_back(call.exportName);
        expected.push_back(std::string("_")
                               .append(call.exportName)
                               .append("@")
                               .append(std::to_string(call.DecoratedBytes())));
      }
      EXPECT_EQ(libraries_.lookups, expected) << static_cast<int>(kind) << " " << row.function;
    }
  }
}

} // namespace
} // namespace ostral::test
