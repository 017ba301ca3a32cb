// The package as a Pd user gets it: the archives and the files beside them in the forms Pd's
// package manager reads, what each archive holds, what the externals need of the system, and
// the objects made by real Pd from where "Install DEK file" unpacks the package, in every way
// the package's README says works.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pd_support.hpp"

namespace flockpdtest {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kExternals = {"flock2d", "flock3d", "jit.flock2d", "jit.flock3d",
                                             "kelp.jit.flockrender"};
const std::string kLibrary = "flockobjects";

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// A folder of the test process's scratch folder, empty (a process may run several tests).
fs::path freshDir(const std::string& name) {
  const fs::path dir = flocktest::scratch() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The files of a zip archive (its folders left out), sorted.
std::vector<std::string> zipFiles(const fs::path& archive) {
  const RunResult list = runCommand("unzip -Z1 " + quoted(archive));
  EXPECT_TRUE(list.ok) << list.output;
  std::vector<std::string> files;
  for (const std::string& f : lines(list.output)) {
    if (!f.empty() && f.back() != '/') files.push_back(f);
  }
  std::sort(files.begin(), files.end());
  return files;
}

RunResult makePackage(const fs::path& pdDir, const fs::path& out, const fs::path& sources) {
  fs::create_directories(out);
  return runCommand(std::string(FLOCK_CMAKE) + " -DPD_DIR=" + quoted(pdDir) +
                    " -DOUT_DIR=" + quoted(out) + " -DVERSION=" + FLOCK_VERSION +
                    " -DSOURCE_DIR=" + quoted(sources) + " -P " + FLOCK_PD_PACKAGE_SCRIPT);
}

std::vector<std::string> folderEntries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The package of the test build's Pd folder, made once per test process, and unpacked.
class PdPackage : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    out_ = freshDir("package");
    made_ = makePackage(FLOCK_PD_DIR, out_, FLOCK_SOURCE_DIR);
    const std::string stem = kLibrary + "[v" + FLOCK_VERSION + "]";
    binary_ = out_ / (stem + "(Linux-" + cpuName() + "-32).dek");
    sources_ = out_ / (stem + "(Sources).dek");
    unpacked_ = freshDir("unpacked");
    runCommand("cd " + quoted(unpacked_) + " && unzip -qo " + quoted(binary_));
  }
  void SetUp() override { ASSERT_TRUE(made_.ok) << made_.output; }

  static std::string cpuName() {
    const std::string machine = lines(runCommand("uname -m").output).at(0);
    return machine == "x86_64" ? "amd64" : machine == "aarch64" ? "arm64" : machine;
  }
  static fs::path folder() { return unpacked_ / kLibrary; }

  static inline fs::path out_, binary_, sources_, unpacked_;
  static inline RunResult made_;
};

TEST_F(PdPackage, EachArchiveHasItsHashAndObjectListBesideItAndNothingElseIsLeft) {
  std::vector<std::string> want;
  for (const fs::path& a : {binary_, sources_}) {
    for (const char* ext : {"", ".sha256", ".txt"}) want.push_back(a.filename().string() + ext);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(folderEntries(out_), want) << made_.output;

  for (const fs::path& archive : {binary_, sources_}) {
    SCOPED_TRACE(archive.filename().string());
    // As Pd's package manager checks it: the file's whole text, trimmed, is the hash.
    std::string hash = flocktest::readAll(archive.string() + ".sha256");
    hash.erase(hash.find_last_not_of(" \n") + 1);
    const RunResult sum = runCommand("sha256sum " + quoted(archive));
    ASSERT_TRUE(sum.ok) << sum.output;
    EXPECT_EQ(hash, sum.output.substr(0, sum.output.find(' ')));
    EXPECT_EQ(hash.size(), 64u);

    // One line per object, its name, a tab and its description; every external and every
    // abstraction (a patch with a help patch) of the package, and nothing else.
    std::set<std::string> named;
    for (const std::string& line : lines(flocktest::readAll(archive.string() + ".txt"))) {
      const size_t tab = line.find('\t');
      ASSERT_NE(tab, std::string::npos) << line;
      const std::string name = line.substr(0, tab);
      EXPECT_TRUE(named.insert(name).second) << name << " twice";
      EXPECT_GE(line.size() - tab, 20u) << line;
      const bool external = fs::exists(folder() / (name + ".pd_linux"));
      const bool abstraction =
          fs::exists(folder() / (name + ".pd")) && fs::exists(folder() / (name + "-help.pd"));
      EXPECT_TRUE(external || abstraction) << name << " is not an object of the package";
    }
    for (const std::string& x : kExternals) EXPECT_EQ(named.count(x), 1u) << x;
    for (const auto& e : fs::directory_iterator(folder())) {
      const std::string f = e.path().filename().string();
      if (f.size() > 3 && f.ends_with(".pd") && !f.ends_with("-help.pd") &&
          fs::exists(folder() / (f.substr(0, f.size() - 3) + "-help.pd"))) {
        EXPECT_EQ(named.count(f.substr(0, f.size() - 3)), 1u) << f << " is not listed";
      }
    }
  }
}

TEST_F(PdPackage, BinaryArchiveIsOneFolderOfExternalsPatchesReadmeLicenseAndMeta) {
  std::vector<std::string> want = {"LICENSE.txt", "README.txt", kLibrary + "-meta.pd"};
  for (const std::string& x : kExternals) want.push_back(x + ".pd_linux");
  for (const auto& e : fs::directory_iterator(FLOCK_PD_DIR)) {
    if (e.path().extension() == ".pd") want.push_back(e.path().filename().string());
  }
  for (std::string& f : want) f = kLibrary + "/" + f;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(zipFiles(binary_), want);

  EXPECT_EQ(flocktest::readAll(folder() / "LICENSE.txt"),
            flocktest::readAll(fs::path(FLOCK_SOURCE_DIR) / "LICENSE"));
  EXPECT_NE(flocktest::readAll(folder() / "LICENSE.txt").find("BSD 3-Clause"), std::string::npos);
  const std::string readme = flocktest::readAll(folder() / "README.txt");
  EXPECT_EQ(readme.find("@"), std::string::npos) << "a placeholder left in the README";
  EXPECT_EQ(readme.rfind(kLibrary + " " + FLOCK_VERSION + " ", 0), 0u);

  // Pd libraries' meta patch: a comment per field, the field's name first.
  const std::string meta = flocktest::readAll(folder() / (kLibrary + "-meta.pd"));
  for (const std::string& field :
       {"NAME " + kLibrary, std::string("AUTHOR "), std::string("DESCRIPTION "),
        std::string("LICENSE BSD-3-Clause"), "VERSION " + std::string(FLOCK_VERSION) + ";"}) {
    EXPECT_TRUE(std::regex_search(meta, std::regex("\n#X text [0-9]+ [0-9]+ " + field)))
        << field << " in:\n"
        << meta;
  }
}

TEST_F(PdPackage, SourceArchiveHoldsTheSourcesWithoutBuildFolders) {
  const std::vector<std::string> files = zipFiles(sources_);
  for (const char* f :
       {"CMakeLists.txt", "pd/package.cmake", "pd/README.txt", "host/pd/setup.c.in"}) {
    EXPECT_TRUE(std::binary_search(files.begin(), files.end(), kLibrary + "/" + f)) << f;
  }
  for (const std::string& f : files) {
    ASSERT_EQ(f.rfind(kLibrary + "/", 0), 0u) << f;
    EXPECT_NE(f.rfind(kLibrary + "/build", 0), 0u) << f;
    EXPECT_EQ(f.find("CMakeCache.txt"), std::string::npos) << f;
  }
}

TEST_F(PdPackage, ExternalsNeedNoLibstdcxxAndNoGlibcOtherThanTheReadmeStates) {
  std::smatch stated;
  const std::string readme = flocktest::readAll(folder() / "README.txt");
  ASSERT_TRUE(std::regex_search(readme, stated, std::regex("glibc ([0-9]+)\\.([0-9]+) or newer")));
  const std::pair<int, int> floor{std::stoi(stated[1]), std::stoi(stated[2])};
  std::pair<int, int> newest{0, 0};
  for (const std::string& x : kExternals) {
    SCOPED_TRACE(x);
    const fs::path external = folder() / (x + ".pd_linux");
    const RunResult needed = runCommand("readelf -d " + quoted(external));
    ASSERT_TRUE(needed.ok) << needed.output;
    EXPECT_EQ(needed.output.find("libstdc++"), std::string::npos) << needed.output;
    const RunResult symbols = runCommand("objdump -T " + quoted(external));
    ASSERT_TRUE(symbols.ok) << symbols.output;
    EXPECT_EQ(symbols.output.find("GLIBCXX_"), std::string::npos);
    EXPECT_EQ(symbols.output.find("CXXABI_"), std::string::npos);
    const std::regex version("\\(GLIBC_([0-9]+)\\.([0-9]+)");
    for (auto it = std::sregex_iterator(symbols.output.begin(), symbols.output.end(), version);
         it != std::sregex_iterator(); ++it) {
      const std::pair<int, int> v{std::stoi((*it)[1]), std::stoi((*it)[2])};
      EXPECT_LE(v, floor) << it->str();
      newest = std::max(newest, v);
    }
  }
  // The README gives the oldest glibc that loads them, not merely one that does.
  EXPECT_EQ(newest, floor);
}

// Outside a git tree the source archive is the tree without what builds left in it.
TEST(PdSourcePackage, OutsideGitIsTheTreeWithoutItsBuildFolders) {
  const fs::path tree = freshDir("tree");
  for (const char* f : {"CMakeLists.txt", ".clang-format", "src/a.cpp", "build/a.o",
                        "build-pd/pd/flock3d.pd_linux", "mine/CMakeCache.txt", "mine/b.o"}) {
    writeFile(tree / f, "x\n");
  }
  const fs::path out = freshDir("treepackage");
  const RunResult made = makePackage(FLOCK_PD_DIR, out, tree);
  ASSERT_TRUE(made.ok) << made.output;
  const fs::path archive = out / (kLibrary + "[v" + FLOCK_VERSION + "](Sources).dek");
  EXPECT_EQ(zipFiles(archive),
            (std::vector<std::string>{kLibrary + "/.clang-format", kLibrary + "/CMakeLists.txt",
                                      kLibrary + "/src/a.cpp"}));
}

struct Broken {
  const char* name;
  std::vector<const char*> files;  // the Pd folder
  const char* says;
};

void PrintTo(const Broken& b, std::ostream* out) {
  *out << b.name;
}

class PdPackageFailure : public testing::TestWithParam<Broken> {};

TEST_P(PdPackageFailure, SaysWhyAndLeavesNothingBehind) {
  const fs::path pd = freshDir("brokenpd");
  for (const char* f : GetParam().files) writeFile(pd / f, "x\n");
  const fs::path out = freshDir("brokenpackage");
  const RunResult made = makePackage(pd, out, FLOCK_SOURCE_DIR);
  EXPECT_FALSE(made.ok);
  EXPECT_NE(made.output.find(GetParam().says), std::string::npos) << made.output;
  EXPECT_EQ(folderEntries(out), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Folders, PdPackageFailure,
    testing::Values(Broken{"NoHelpPatch", {"flock3d.pd_linux"}, "flock3d has no help patch"},
                    Broken{"NoDescription",
                           {"flock3d.pd_linux", "flock3d-help.pd", "swarm.pd", "swarm-help.pd"},
                           "no description of swarm"},
                    Broken{"NoExternal", {"flock3d-help.pd"}, "no external"}),
    [](const testing::TestParamInfo<Broken>& info) { return std::string(info.param.name); });

// Every external made from the installed package, each answering once on the console, and
// after them a box for each abstraction the package lists. @P@ comes before every name.
const char* const kLoadAll =
    "#N canvas 0 0 700 400 12;\n"
    "@DECLARE@"
    "#X obj 20 20 loadbang;\n"
    "#X obj 20 50 t b b b b b b;\n"
    "#X msg 20 350 \\; pd quit;\n"
    "#X msg 60 90 dump;\n"
    "#X obj 60 120 @P@flock3d 5;\n"
    "#X obj 60 150 route number;\n"
    "#X obj 60 180 print F3;\n"
    "#X msg 180 90 dump;\n"
    "#X obj 180 120 @P@flock2d 6;\n"
    "#X obj 180 150 route number;\n"
    "#X obj 180 180 print F2;\n"
    "#X msg 300 90 getnumber;\n"
    "#X obj 300 120 @P@jit.flock3d @number 3;\n"
    "#X obj 300 180 print J3;\n"
    "#X msg 420 90 getnumber;\n"
    "#X obj 420 120 @P@jit.flock2d @number 4;\n"
    "#X obj 420 180 print J2;\n"
    "#X msg 540 90 getscale;\n"
    "#X obj 540 120 @P@kelp.jit.flockrender @scale 2 3;\n"
    "#X obj 540 180 print R;\n"
    "#X connect 0 0 1 0;\n"
    "#X connect 1 0 2 0;\n"
    "#X connect 1 1 3 0;\n#X connect 3 0 4 0;\n#X connect 4 1 5 0;\n#X connect 5 0 6 0;\n"
    "#X connect 1 2 7 0;\n#X connect 7 0 8 0;\n#X connect 8 1 9 0;\n#X connect 9 0 10 0;\n"
    "#X connect 1 3 11 0;\n#X connect 11 0 12 0;\n#X connect 12 1 13 0;\n"
    "#X connect 1 4 14 0;\n#X connect 14 0 15 0;\n#X connect 15 1 16 0;\n"
    "#X connect 1 5 17 0;\n#X connect 17 0 18 0;\n#X connect 18 2 19 0;\n";
const char* const kAnswers[] = {"F3: 5", "F2: 6", "J3: number 3", "J2: number 4", "R: scale 2 3"};

// One way of finding the installed objects; folders are under the temporary HOME.
struct Way {
  const char* name;
  const char* installed;   // where the package manager unpacked the package
  const char* searchPath;  // put into Pd's preferences as Pd's GUI does, or empty
  const char* startPath;   // given as -path when Pd starts, or empty
  const char* declare;     // the patch's [declare] arguments, or empty
  const char* prefix;      // before each object's name
  bool finds;
};

void PrintTo(const Way& w, std::ostream* out) {
  *out << w.name;
}

class PdInstall : public PdPackage, public testing::WithParamInterface<Way> {};

TEST_P(PdInstall, PatchElsewhereMakesEveryObject) {
  const Way& way = GetParam();
  const fs::path home = freshDir("home");
  const fs::path installed = home / way.installed;
  fs::create_directories(installed);
  // As the package manager unpacks a .dek.
  const RunResult unzip =
      runCommand("cd " + quoted(installed) + " && unzip -qo " + quoted(binary_));
  ASSERT_TRUE(unzip.ok) << unzip.output;
  const std::string env = "HOME=" + quoted(home) + " timeout 60 pd -nogui -nosound -nrt -batch ";

  if (*way.searchPath) {
    // The message Pd's GUI sends when its Path dialog, its documents folder or the package
    // manager adds a folder (`+` starts a dialog's symbol), which saves the preferences.
    const fs::path adder = freshDir("adder") / "add.pd";
    writeFile(adder,
              "#N canvas 0 0 400 200 12;\n#X obj 20 20 loadbang;\n"
              "#X msg 20 50 \\; pd add-to-path +" +
                  (home / way.searchPath).string() + " 1 \\; pd quit;\n#X connect 0 0 1 0;\n");
    const RunResult add = runCommand("cd " + quoted(adder.parent_path()) + " && " + env + "add.pd");
    ASSERT_TRUE(add.ok) << add.output;
    ASSERT_NE(flocktest::readAll(home / ".pdsettings").find((home / way.searchPath).string()),
              std::string::npos);
  }

  std::string patch = replaceAll(kLoadAll, "@P@", way.prefix);
  patch = replaceAll(patch, "@DECLARE@",
                     *way.declare ? std::string("#X declare ") + way.declare + ";\n" : "");
  if (*way.declare) patch += std::string("#X obj 20 300 declare ") + way.declare + ";\n";
  int y = 220;
  for (const std::string& line : lines(flocktest::readAll(binary_.string() + ".txt"))) {
    const std::string name = line.substr(0, line.find('\t'));
    if (std::find(kExternals.begin(), kExternals.end(), name) != kExternals.end()) continue;
    patch += "#X obj 20 " + std::to_string(y += 30) + " " + way.prefix + name + ";\n";
  }
  const fs::path elsewhere = freshDir("patches") / "load.pd";
  writeFile(elsewhere, patch);
  const std::string start = *way.startPath ? "-path " + quoted(home / way.startPath) + " " : "";
  const RunResult pd =
      runCommand("cd " + quoted(elsewhere.parent_path()) + " && " + env + start + "load.pd");
  ASSERT_TRUE(pd.ok) << pd.output;
  if (!way.finds) {
    size_t failed = 0;
    for (size_t at = 0; (at = pd.output.find("couldn't create", at)) != std::string::npos; ++at) {
      ++failed;
    }
    EXPECT_GE(failed, kExternals.size()) << pd.output;
    return;
  }
  for (const char* bad : {"couldn't create", "error", "warning"}) {
    EXPECT_EQ(pd.output.find(bad), std::string::npos) << bad << " in:\n" << pd.output;
  }
  for (const char* answer : kAnswers) {
    EXPECT_NE(pd.output.find(answer), std::string::npos) << answer << " missing in:\n" << pd.output;
  }
}

constexpr const char* kDocuments = "Documents/Pd/externals";
constexpr const char* kDocumentsLibrary = "Documents/Pd/externals/flockobjects";
constexpr const char* kUserExtra = ".local/lib/pd/extra";

INSTANTIATE_TEST_SUITE_P(
    Ways, PdInstall,
    testing::Values(
        Way{"SearchPathInPreferences", kDocuments, kDocumentsLibrary, "", "", "", true},
        Way{"PathAtStart", kDocuments, "", kDocumentsLibrary, "", "", true},
        Way{"DeclarePathInDocumentsFolder", kDocuments, kDocuments, "", "-path flockobjects", "",
            true},
        Way{"PrefixInDocumentsFolder", kDocuments, kDocuments, "", "", "flockobjects/", true},
        Way{"DeclarePathInUserExtra", kUserExtra, "", "", "-path flockobjects", "", true},
        Way{"DeclareStdpathInUserExtra", kUserExtra, "", "", "-stdpath flockobjects", "", true},
        Way{"PrefixInUserExtra", kUserExtra, "", "", "", "flockobjects/", true},
        // What the README does not offer fails, so the objects above came from the package.
        Way{"DocumentsFolderAlone", kDocuments, kDocuments, "", "", "", false},
        Way{"DeclareStdpathInDocumentsFolder", kDocuments, kDocuments, "", "-stdpath flockobjects",
            "", false}),
    [](const testing::TestParamInfo<Way>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace flockpdtest
