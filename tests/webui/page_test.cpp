// The page as the browser loads it. Its script is native ES modules: index.html loads the
// entry, each module imports the next, and modulepreload hints let the browser fetch them all
// at once. A module left out of the build or out of the hints would break only the page, at
// run time; these tests make it break the build's tests instead.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "webui/embedded.hpp"
#include "webui/handler.hpp"

namespace corvane::webui {
namespace {

// The specifiers of a module's static imports and re-exports: `import … from 'x'`,
// `import 'x'` and `export … from 'x'`, each statement starting a line as the page writes
// them. (The page uses no dynamic import().)
std::vector<std::string> importsOf(const std::string& js) {
  static const std::regex statement(
      R"((?:^|\n)(?:import\s*|(?:import|export)\b[^;'"]*?\bfrom\s*)['"]([^'"]+)['"])");
  std::vector<std::string> out;
  for (std::sregex_iterator it(js.begin(), js.end(), statement), end; it != end; ++it)
    out.push_back((*it)[1]);
  return out;
}

// The path a specifier names, resolved from the module at `from` as the browser does; empty
// for a bare name ("lodash"), which only a bundler could resolve.
std::string resolve(const std::string& from, const std::string& spec) {
  std::string joined;
  if (spec.starts_with('/'))
    joined = spec;
  else if (spec.starts_with("./") || spec.starts_with("../"))
    joined = from.substr(0, from.rfind('/') + 1) + spec;
  else
    return "";
  std::vector<std::string> parts;
  size_t start = 1;
  while (start <= joined.size()) {
    size_t slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    std::string part = joined.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (part != "." && !part.empty()) {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string path;
  for (const auto& p : parts) path += "/" + p;
  return path;
}

// The value of `attr` in every <tag …> of the document that carries `marker` (an attribute
// written out, such as rel="modulepreload").
std::vector<std::string> tagValues(const std::string& html, const std::string& tag,
                                   const std::string& marker, const std::string& attr) {
  const std::regex element("<" + tag + R"(\b[^>]*>)");
  const std::regex value("\\b" + attr + R"re(="([^"]*)")re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(html.begin(), html.end(), element), end; it != end; ++it) {
    std::string t = it->str();
    std::smatch v;
    if (t.find(marker) != std::string::npos && std::regex_search(t, v, value)) out.push_back(v[1]);
  }
  return out;
}

// Everything wrong with the page's modules in a set of files: a module that imports a file
// not in the set or a bare name, an imported module without a modulepreload hint (the browser
// would find it only after its importer arrived, one round trip per level), a hint for a file
// not in the set, and a script file that nothing loads.
std::vector<std::string> moduleProblems(const std::vector<EmbeddedFile>& files) {
  std::map<std::string, std::string> byPath;
  for (const auto& f : files) byPath.emplace(f.path, f.data);
  if (!byPath.contains("/index.html")) return {"no /index.html"};
  const std::string& html = byPath["/index.html"];
  std::vector<std::string> problems;
  std::set<std::string> hinted;
  for (const auto& h : tagValues(html, "link", R"(rel="modulepreload")", "href")) {
    hinted.insert(h);
    if (!byPath.contains(h))
      problems.push_back(fmt::format("a hint names {}, which is not there", h));
  }
  const std::vector<std::string> entries = tagValues(html, "script", R"(type="module")", "src");
  if (entries.empty()) problems.push_back("index.html loads no script module");
  for (const auto& e : entries)
    if (!byPath.contains(e))
      problems.push_back(fmt::format("index.html loads {}, which is not there", e));
  std::set<std::string> seen;
  std::vector<std::string> todo = entries;
  while (!todo.empty()) {
    std::string m = todo.back();
    todo.pop_back();
    if (!byPath.contains(m) || !seen.insert(m).second) continue;
    if (!hinted.contains(m) && std::find(entries.begin(), entries.end(), m) == entries.end())
      problems.push_back(fmt::format("{} has no modulepreload hint", m));
    for (const auto& spec : importsOf(byPath[m])) {
      std::string p = resolve(m, spec);
      if (p.empty())
        problems.push_back(fmt::format("{} imports '{}', which is no path", m, spec));
      else if (!byPath.contains(p))
        problems.push_back(fmt::format("{} imports {}, which is not there", m, p));
      else
        todo.push_back(p);
    }
  }
  for (const auto& [path, data] : byPath)
    if (path.ends_with(".js") && !seen.contains(path))
      problems.push_back(fmt::format("{} is there but nothing loads it", path));
  return problems;
}

TEST(PageModules, EveryModuleIsEmbeddedPreloadedAndLoaded) {
  EXPECT_EQ(moduleProblems(embeddedFiles()), std::vector<std::string>{});
}

// An index.html with these modulepreload hints that loads /app.js.
std::string indexWith(const std::vector<std::string>& hints) {
  std::string html;
  for (const auto& h : hints) html += fmt::format("<link rel=\"modulepreload\" href=\"{}\">\n", h);
  return html + "<script type=\"module\" src=\"/app.js\"></script>\n";
}

TEST(PageModules, ModuleProblemsAreFound) {
  const std::string importA = "import {\n  x,\n  y,\n} from './js/a.js';\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    std::vector<std::string> problems;
  };
  const std::vector<Case> cases = {
      {"every form of import, all there and hinted",
       {{"/index.html", indexWith({"/js/a.js", "/js/b.js"})},
        {"/app.js", importA + "start();\n"},
        {"/js/a.js", "import './b.js';\n"},
        {"/js/b.js", "export { x } from '../js/a.js';\nexport const s = 'import \"./no.js\"';\n"}},
       {}},
      {"an imported module without a hint",
       {{"/index.html", indexWith({"/js/a.js"})},
        {"/app.js", importA},
        {"/js/a.js", "import { z } from './b.js';\n"},
        {"/js/b.js", ""}},
       {"/js/b.js has no modulepreload hint"}},
      {"an import of a file that is not there",
       {{"/index.html", indexWith({"/js/a.js"})},
        {"/app.js", importA},
        {"/js/a.js", "import { z } from './gone.js';\n"}},
       {"/js/a.js imports /js/gone.js, which is not there"}},
      {"a bare name",
       {{"/index.html", indexWith({"/js/a.js"})},
        {"/app.js", importA},
        {"/js/a.js", "import _ from 'lodash';\n"}},
       {"/js/a.js imports 'lodash', which is no path"}},
      {"a stale hint and a module nothing loads",
       {{"/index.html", indexWith({"/js/a.js"})}, {"/app.js", "start();\n"}, {"/js/stray.js", ""}},
       {"a hint names /js/a.js, which is not there", "/js/stray.js is there but nothing loads it"}},
      {"no entry", {{"/index.html", "<body></body>"}}, {"index.html loads no script module"}},
  };
  for (const auto& c : cases) {
    std::vector<EmbeddedFile> files;
    for (const auto& [path, data] : c.files) files.push_back({path, data});
    EXPECT_EQ(moduleProblems(files), c.problems) << c.name;
  }
}

TEST(PageModules, ModulesAreServedAsScriptsWithTheirETags) {
  Handler h;
  int modules = 0;
  for (const auto& f : embeddedFiles()) {
    if (!f.path.ends_with(".js")) continue;
    ++modules;
    HttpRequest r;
    r.method = "GET";
    r.path = std::string(f.path);
    auto res = h.serve(r);
    EXPECT_EQ(res.status, 200) << f.path;
    EXPECT_EQ(res.header("Content-Type"), "text/javascript; charset=utf-8") << f.path;
    EXPECT_EQ(res.header("Cache-Control"), "no-cache") << f.path;
    EXPECT_EQ(res.content(), f.data) << f.path;
    std::string tag = h.etagOf(r.path);
    EXPECT_EQ(res.header("ETag"), tag) << f.path;
    r.headers = {{"If-None-Match", tag}};
    EXPECT_EQ(h.serve(r).status, 304) << f.path;
  }
  EXPECT_GT(modules, 1);
}

}  // namespace
}  // namespace corvane::webui
