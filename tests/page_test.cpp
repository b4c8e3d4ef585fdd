// Checks of the page files as they are compiled in: what the content-security policy would silently
// break, and the script's element handles against the document's ids. The page's behaviour and
// looks are tested in the real engine by tests/page/*.py (see tests/cmake/page.cmake).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string read_ui(const std::string& name) {
    std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/ui/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::set<std::string> matches(const std::string& text, const std::regex& re) {
    std::set<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.insert((*it)[1].str());
    return out;
}

}  // namespace

TEST(page, document_holds_nothing_the_policy_blocks) {
    const std::string html = read_ui("index.html");
    ASSERT_FALSE(html.empty());
    // Every script is a file of the page's own origin; no handler attributes, no javascript: links.
    EXPECT_EQ(matches(html, std::regex(R"re(<script\b([^>]*)>)re")),
              std::set<std::string>{R"( src="app.js")"});
    EXPECT_FALSE(std::regex_search(html, std::regex(R"(\son[a-z]+\s*=)", std::regex::icase)));
    EXPECT_EQ(html.find("javascript:"), std::string::npos);
    EXPECT_FALSE(std::regex_search(html, std::regex(R"(\sstyle\s*=)", std::regex::icase)));
    // The script comes last in the body, after every element it looks up.
    EXPECT_TRUE(std::regex_search(html, std::regex(R"re(<script src="app\.js"></script>\s*</body>)re")));
}

TEST(page, script_looks_up_exactly_the_documents_ids) {
    const std::string html = read_ui("index.html");
    const std::string js = read_ui("app.js");
    const std::set<std::string> ids = matches(html, std::regex(R"re(\bid="([^"]+)")re"));
    const std::set<std::string> used = matches(js, std::regex(R"re(\$\('([^']+)'\))re"));
    EXPECT_EQ(ids.size(), 28u);
    EXPECT_EQ(used, ids);
}

TEST(page, texts_use_the_single_characters) {
    for (const char* name : {"index.html", "app.js"}) {
        const std::string text = read_ui(name);
        EXPECT_EQ(text.find("..."), std::string::npos) << name << ": three dots where … belongs";
        EXPECT_EQ(text.find("&hellip;"), std::string::npos) << name;
    }
}
