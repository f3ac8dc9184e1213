// Where a test program's message files and compiled catalogues are found,
// and how the catalogue search path is widened, in a real suite tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "library_fixture.h"
#include "test_program_fixture.h"
#include "test_support.h"

namespace {

// Tests lay message files or catalogues into the suite tree, run the program there and look for
// pieces of what it prints, such as "text=" for message 1 and "tables=" for the entries of the
// program's and the library's tables.
class CatalogueLocation : public TestProgramFixture {
protected:
	void write(const std::string &path, const std::string &content) { std::ofstream(path) << content; }

	// NLSPATH is taken out of the environment by default, so that a value on the host cannot
	// change the search. A test that sets it through env passes false.
	ts::ProcessResult run(std::vector<std::string> env = {}, bool nlspath_unset = true,
			      const std::string &program = "mytest")
	{
		ts::ProgramOptions o = options("catalogues", std::move(env));
		if (nlspath_unset)
			o.env_unset.push_back("NLSPATH");
		return ts::run_program(argv({}, program), o);
	}
};

TEST_F(CatalogueLocation, MessageFileTwoLevelsUpWinsOverTheProgramsFolder)
{
	write(suite.locale() + "/mytest.msg", "1 two levels up\n");
	write(suite.bin() + "/mytest.msg", "1 in the folder\n");
	ts::ProcessResult r = run();
	// msgfname names the file read last: the library's, found the same way.
	EXPECT_NE(r.out.find("text=two levels up msgfname=../../locale/C/LC_MESSAGES/libtest.msg "), std::string::npos)
		<< r.out;
}

TEST_F(CatalogueLocation, OneLevelUpComesFirstAndTheFolderLast)
{
	// Both files exist at once, so the printed text shows which place is tried first.
	std::filesystem::create_directories(suite.root() + "/kiv/locale/C/LC_MESSAGES");
	write(suite.root() + "/kiv/locale/C/LC_MESSAGES/mytest.msg", "1 one level up\n");
	write(suite.locale() + "/mytest.msg", "1 two levels up\n");
	EXPECT_NE(run().out.find("text=one level up "), std::string::npos);

	// A second tree with its locale folder emptied leaves the program's folder as the one place
	// with a message file. The library's file is gone too, hence one program entry and no library
	// entry in tables=1/0.
	ts::SuiteCopy bare;
	bare.add_program(LIFECYCLE_PROGRAM, "mytest");
	for (const auto &entry : std::filesystem::directory_iterator(bare.locale()))
		std::filesystem::remove(entry.path());
	write(bare.bin() + "/mytest.msg", "1 in the folder\n");
	ts::ProgramOptions o = options("catalogues");
	o.env_unset = {"NLSPATH"};
	ts::ProcessResult r = ts::run_program({bare.program("mytest")}, o);
	EXPECT_NE(r.out.find("text=in the folder "), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("tables=1/0"), std::string::npos) << r.out;
}

TEST_F(CatalogueLocation, WithoutItsOwnFileNeitherTableIsFilled)
{
	// libtest.msg lies two levels up, but the program has no file of its own.
	ts::ProcessResult r = run();
	// No candidate exists, yet msgfname keeps the last path tried, the one in the program's
	// folder.
	EXPECT_NE(r.out.find("msgfname=./mytest.msg "), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("tables=0/0"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("text=(null)"), std::string::npos) << r.out;
}

TEST_F(CatalogueLocation, NlspathIsWidenedWhenTheProgramsCatalogueIsNotFoundAtFirst)
{
	suite.add_catalogue("mytest", "$set 1\n1 from the catalogue\n");
	ts::ProcessResult unset = run();
	EXPECT_NE(unset.out.find("text=from the catalogue "), std::string::npos) << unset.out;
	EXPECT_NE(unset.out.find(" nlspath=../../locale/%L/LC_MESSAGES/%N.cat test_cat=open lib_cat=open"),
		  std::string::npos)
		<< unset.out;

	// A value already set stays in front and the suite's pattern is added after a colon, so the
	// user's folders are searched first.
	ts::ProcessResult set = run({"NLSPATH=/opt/x/%N.cat"}, false);
	EXPECT_NE(set.out.find(" nlspath=/opt/x/%N.cat:../../locale/%L/LC_MESSAGES/%N.cat test_cat=open"),
		  std::string::npos)
		<< set.out;
}

TEST_F(CatalogueLocation, CatalogueFoundAtFirstLeavesNlspathAsItWas)
{
	// The platform's own search finds the program's catalogue; the library's
	// catalogue is not on that path, and the path is not widened for it.
	ts::TempDir elsewhere;
	std::string msg = elsewhere.write("mytest.msg", "$set 1\n1 from the catalogue\n");
	ASSERT_EQ(lt::compile_catalogue(msg, elsewhere.file("mytest.cat")), 0);
	std::string nlspath = elsewhere.path() + "/%N.cat";
	ts::ProcessResult r = run({"NLSPATH=" + nlspath}, false);
	EXPECT_NE(r.out.find("text=from the catalogue "), std::string::npos) << r.out;
	EXPECT_NE(r.out.find(" nlspath=" + nlspath + " test_cat=open lib_cat=closed"), std::string::npos) << r.out;
}

TEST_F(CatalogueLocation, BadLineInTheLibraryFileIsReportedWithItsPath)
{
	write(suite.locale() + "/mytest.msg", "1 ok\n");
	write(suite.locale() + "/libtest.msg", "300 %s\n#bad\n");
	ts::ProcessResult r = run();
	EXPECT_EQ(lt::mask_stamps(r.err), "Diagnostic.mytest.0 <TS> mytest unknown_device INFO: "
					  "\"../../locale/C/LC_MESSAGES/libtest.msg line 2: invalid message line\"\n");
}

TEST_F(CatalogueLocation, CandidatesThatDoNotFitThePathBufferAreSkipped)
{
	// 60 characters: only "./NAME.msg" fits in 80 characters.
	std::string name(60, 'm');
	// "./", the name and ".msg" make 66 characters. One level up the path takes 24 + 60 + 4 = 88
	// and two levels up 91, so the file written there is passed over although it exists.
	suite.add_program(LIFECYCLE_PROGRAM, name);
	write(suite.locale() + "/" + name + ".msg", "1 too far to name\n");
	write(suite.bin() + "/" + name + ".msg", "1 close by\n");
	ts::ProcessResult r = run({}, true, name);
	ASSERT_TRUE(r.exited) << r.err;
	EXPECT_NE(r.out.find("text=close by "), std::string::npos) << r.out;
}

// A program of a long name (its test name is its first 79 characters) looks
// for its texts at paths too many for the warning's lists: each list ends
// with whole paths and then "...", never in a path cut short, and the
// warning stays whole in its report line.
TEST_F(CatalogueLocation, AListOfPlacesTooLongForTheWarningEndsWithAMark)
{
	const std::string name = "a_test_program_whose_name_is_long_enough_that_the_places_where_its_texts_are_looked_for_do_not_fit";
	ASSERT_GE(name.size(), 85u);
	suite.add_program(LIFECYCLE_PROGRAM, name);
	const std::string test = name.substr(0, 79);
	std::string bin = std::filesystem::canonical(suite.bin()).string() + "/";
	std::vector<std::string> files;
	for (const char *candidate : {"../locale/C/LC_MESSAGES/", "../../locale/C/LC_MESSAGES/",
				      "../../../locale/C/LC_MESSAGES/", "./"})
		files.push_back(bin + candidate + test + ".msg");
	const struct {
		const char *what;
		std::vector<std::string> nlspath;	// none: unset
	} cases[] = {
		{"the message files cut", {}},
		{"both lists cut", std::vector<std::string>(8, "/nowhere/" + std::string(40, 'n') + "/%N.cat")},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<std::string> env;
		std::vector<std::string> catalogues;
		if (!c.nlspath.empty()) {
			std::string setting;
			for (const std::string &e : c.nlspath) {
				setting += (setting.empty() ? "" : ":") + e;
				catalogues.push_back("/nowhere/" + std::string(40, 'n') + "/" + test + ".cat");
			}
			env.push_back("NLSPATH=" + setting);
		}
		catalogues.push_back(bin + "../../locale/C/LC_MESSAGES/" + test + ".cat");
		ts::ProcessResult r = run(env, c.nlspath.empty(), name);
		ASSERT_TRUE(r.exited) << r.err;
		const std::string head = "Diagnostic." + test + ".0 <TS> " + test + " unknown_device WARNING: \"Message 300 "
					 "was looked for in the message files ";
		std::string line;
		for (const std::string &l : lt::lines_of(lt::mask_stamps(r.err)))
			if (l.rfind(head, 0) == 0)
				line = l;
		ASSERT_NE(line, "") << r.err;
		const std::string middle = " and in the catalogues ";
		const std::string tail = ".\"\n";
		// The warning is whole: its own end closes the line.
		ASSERT_GE(line.size(), head.size() + middle.size() + tail.size()) << line;
		ASSERT_EQ(line.substr(line.size() - tail.size()), tail) << line;
		size_t split = line.find(middle, head.size());
		ASSERT_NE(split, std::string::npos) << line;
		auto expect_list = [&](const std::string &list, const std::vector<std::string> &all, bool cut) {
			std::vector<std::string> shown;
			for (size_t at = 0, next; at <= list.size(); at = next + 2) {
				next = list.find(", ", at);
				if (next == std::string::npos)
					next = list.size();
				shown.push_back(list.substr(at, next - at));
			}
			ASSERT_FALSE(shown.empty());
			if (cut) {
				EXPECT_EQ(shown.back(), "...") << list;
				shown.pop_back();
				EXPECT_LT(shown.size(), all.size()) << list;
			} else {
				EXPECT_EQ(shown.size(), all.size()) << list;
			}
			ASSERT_FALSE(shown.empty()) << list;
			for (size_t i = 0; i < shown.size() && i < all.size(); i++)
				EXPECT_EQ(shown[i], all[i]) << "entry " << i << " of " << list;
		};
		expect_list(line.substr(head.size(), split - head.size()), files, true);
		expect_list(line.substr(split + middle.size(), line.size() - tail.size() - split - middle.size()),
			    catalogues, !c.nlspath.empty());
	}
}

// Without the library's own texts (no libtest.cat, and no libtest.msg or one
// that lacks the number) the start and end reports take their built-in texts,
// and the warning says that the library's text was not found and where it was
// looked for.
struct LibraryTextsCase {
	const char *name;
	const char *library_msg;	// the content of libtest.msg, or null for none
};

// Test output names a case by its name, not by its bytes.
void PrintTo(const LibraryTextsCase &c, std::ostream *os)
{
	*os << c.name;
}

class LibraryTextsMissing : public CatalogueLocation, public ::testing::WithParamInterface<LibraryTextsCase> {};

TEST_P(LibraryTextsMissing, WarningNamesWhereTheLibrarysTextsWereLookedFor)
{
	std::filesystem::remove(suite.locale() + "/libtest.msg");
	std::filesystem::remove(suite.locale() + "/libtest.cat");
	ASSERT_FALSE(std::filesystem::exists(suite.locale() + "/libtest.cat"));
	suite.add_catalogue("mytest", "$set 1\n1 own text\n");
	if (GetParam().library_msg != nullptr)
		write(suite.locale() + "/libtest.msg", GetParam().library_msg);

	ts::ProgramOptions o = options("errors:1");
	o.env_unset.push_back("NLSPATH");
	ts::ProcessResult r = ts::run_program(argv({"-r", "-v"}), o);
	ASSERT_TRUE(r.exited) << r.err;

	std::string bin = std::filesystem::canonical(suite.bin()).string() + "/";
	std::string files;
	for (const char *candidate : {"../locale/C/LC_MESSAGES/", "../../locale/C/LC_MESSAGES/",
				      "../../../locale/C/LC_MESSAGES/", "./"})
		files += (files.empty() ? "" : ", ") + bin + candidate + "libtest.msg";
	std::string catalogues = bin + "../../locale/C/LC_MESSAGES/libtest.cat";
	auto warning = [&](int number) {
		return "Diagnostic.mytest.0 <TS> mytest unknown_device WARNING: \"The library's text for message " +
		       std::to_string(number) + " was not found: it was looked for in the message files " + files +
		       " and in the catalogues " + catalogues + "; the built-in text is used.\"\n";
	};
	EXPECT_EQ(lt::mask_stamps(r.err),
		  warning(300) + "mytest \"Started.\"||mytest \"Started.\"\n" +
			  "Diagnostic.mytest.0 <TS> mytest unknown_device ERROR: error 1 (run_on_error message 1)\n" +
			  warning(316) +
			  "mytest Stopped with errors(run_on_error exit)||mytest Stopped with errors(run_on_error exit)\n");
}

INSTANTIATE_TEST_SUITE_P(
	Cases, LibraryTextsMissing,
	::testing::Values(LibraryTextsCase{"NeitherFileNorCatalogue", nullptr},
			  LibraryTextsCase{"FileWithoutTheNumbers", "$ only another number\n999 %s\n"}),
	[](const ::testing::TestParamInfo<LibraryTextsCase> &c) { return std::string(c.param.name); });

}  // namespace
