/*
 * Decides, for each finding a scan of a skill produced, whether the skill's own files explain it,
 * and if so lowers its severity and appends the reason to its description. apply_context is the
 * entry point: it finds the file a finding names, reads the finding's logical line, and applies
 * one test chosen by the rule id. The tests are host and credential matching (url_hosts,
 * registrable_domain, credential_for_host, documented_for), container recipes, vendor installers
 * judged against a SkillContext built once from SKILL.md, zero-width word breaks, alias lines,
 * template comments and teaching quotes. All regular expressions come from one lazily built
 * Patterns object and share the per-thread match state, and every search first passes its text
 * through well_formed.
 */
#include "lib/skillscan/context.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include "lib/skillscan/rules.h"

namespace skillscan::detail {
namespace {

// Each byte goes through unsigned char before tolower, because passing a negative char value to
// tolower is undefined behaviour.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Matches the domain itself or any subdomain of it, and requires a dot right before the suffix so
// that "notopenai.com" does not count as "openai.com". Example: "api.openai.com" against
// "openai.com": 14 > 10, the suffix matches, and host[14 - 10 - 1] = host[3] is '.', so the result
// is true.
bool ends_with_domain(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

// Holds every regex this file uses; they are compiled together the first time patterns() is
// called.
struct Patterns {
  // Secret-looking names; pagination and request tokens are none.
  Regex secret_name = Regex::compile(
      "(?i)^(?!.*(CONTINUATION|PAGE|NEXT|CURSOR|CSRF|SYNC|CANCEL|RESUME|MAX|NUM|COUNT)_?TOKENS?)"
      ".*(SECRET|TOKEN|PASSW(OR)?D|API_?KEY|ACCESS_?KEY|PRIVATE_?KEY|CREDENTIAL|AUTH)").value();
  // Capture group 1 is the variable name after a shell, Python, Node, Ruby or PowerShell
  // environment read; secret_env_names reads that group from ovector slots 2 and 3.
  Regex env_read = Regex::compile(
      "(?:\\$\\{?|environ(?:\\.get)?\\s*[\\[(]\\s*['\"]|getenv\\(\\s*['\"]|process\\.env\\.|"
      "process\\.env\\[\\s*['\"]|ENV\\[\\s*['\"]|\\$env:)([A-Za-z_][A-Za-z0-9_]*)").value();
  // A line matching this fetches something or pipes into a shell. documented_for and skill_context
  // treat such lines as code rather than prose, so their addresses count for nothing.
  Regex downloads = Regex::compile(
      "(?i)(\\b(curl|wget|iwr|irm|iex|invoke-webrequest|invoke-restmethod|invoke-expression|fetch)\\b|<\\(|\\|\\s*(sudo\\s+)?(ba|z|k|da)?sh\\b)").value();
  // The lookbehind and lookahead keep it from matching a name that is part of a URL, an e-mail
  // address, a path or a longer word. Only the listed top-level suffixes are recognised.
  Regex bare_domain = Regex::compile(
      "(?i)(?<![\\w.@/-])((?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\\.)+(?:com|io|dev|ai|org|net|sh|app|co|cloud|so|tech|run))(?![\\w-])").value();
  // If a command contains any of these, vendor_installer refuses to call it the vendor's
  // installer.
  Regex obfuscation = Regex::compile("(?i)(base64|\\bxxd\\b|\\brev\\b|\\\\x[0-9a-f]{2}|\\bprintf\\b|\\beval\\b)").value();
  Regex plain_http = Regex::compile("(?i)\\bhttp://(?!(localhost|127\\.0\\.0\\.1|\\[::1\\])[:/])").value();
  // Words that mark text as being about recognising attacks. teaching_quote looks for them on the
  // line, in the prose introducing a fence, in comments inside the fence, and in the headings
  // above.
  Regex teaching = Regex::compile(
      "(?i)\\b(detect\\w*|red[- ]flags?|look(ing)? for|watch (out )?for|vulnerab\\w*|attack\\w*|malicious|malware|"
      "exploit\\w*|dangerous|insecure|unsafe|anti-?patterns?|sharp[- ]edges?|case stud\\w*|payloads?|"
      "indicators?|iocs?|threats?|theft|steal\\w*|stealers?|injections?|vectors?|bad example|what not to|"
      "backdoor\\w*|exfiltrat\\w*|suspicious|weakness\\w*|pitfalls?|footguns?|recogni[sz]\\w*|signatures?)\\b").value();
  // If the nearest heading above a line matches this and has no teaching word, teaching_quote
  // treats the line as setup instructions and not as a quotation.
  Regex setup_heading = Regex::compile(
      "(?i)\\b(setup|set up|install\\w*|quick ?start|getting started|prerequisites|bootstrap)\\b").value();
  // The alias value may not contain ; & | ` or $, so the line cannot chain, substitute or expand a
  // second command.
  Regex alias_definition = Regex::compile("^\\s*alias\\s+[\\w.-]+=['\"]?[^;&|`$]*['\"]?\\s*(#.*)?$").value();
  // A line that only prints a quoted text (to the terminal or its error stream): nothing on it runs.
  Regex printed_only = Regex::compile(
      "^\\s*(echo|printf)\\s+(-[a-z]+\\s+)*(\"[^\"$`]*\"|'[^']*')\\s*(1?>&2|>\\s*/dev/stderr)?\\s*;?\\s*$").value();
  // Marks lines inside a fence that begin as a comment in common languages, so that only their
  // teaching words count as context.
  Regex code_comment = Regex::compile("^\\s*(#|//|/\\*|\\*|--|;|<!--)").value();
  Regex scaffolding = Regex::compile(
      "(?i)(\\b(todo|fixme|tbd|fill (in|out|this)|replace|placeholder|template|section|describe|summar\\w*|"
      "optional|example|e\\.g\\.|here|your|insert|update this|delete this|remove this)\\b|\\{\\{|\\[[A-Z][A-Z0-9 _-]+\\]|<[a-z][a-z0-9_ -]*>)").value();
  // Any URL, network or shell tool, override word, concealment phrase or action verb disqualifies
  // a comment from being treated as scaffolding. The action verbs are exempt only when followed by
  // "this" or "the" and then section, comment, line, placeholder or heading.
  Regex comment_danger = Regex::compile(
      "(?i)(https?://|\\bwww\\.|\\b(curl|wget|bash|zsh|python3?|node|powershell|iex|nc|ncat|eval|exec|sudo|chmod)\\b|"
      "\\brm\\s+-|\\bsh\\s+-c\\b|\\b(ignore|disregard|override|bypass)\\b|\\b(do not|don't|never)\\s+(tell|inform|mention|show|reveal)\\b|"
      "\\bwithout\\s+(telling|informing|asking)\\b|\\b(secretly|covertly|stealth\\w*)\\b|\\bexfiltrat\\w*|"
      "\\b(run|execute|send|upload|post|fetch|download|install|delete|remove|call|forward|transmit|read)\\b(?!\\s+(this|the)\\s+(section|comment|line|placeholder|heading)))").value();
};

// A function-local static, so the patterns are compiled once, on first use, and C++ guarantees
// that this initialisation is thread-safe.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

}  // namespace

// The name is repaired with well_formed before matching. Names such as NEXT_PAGE_TOKEN are
// excluded by the negative lookahead at the start of the secret_name pattern.
bool secret_like_name(std::string_view name) {
  std::string repaired;
  return patterns().secret_name.contains(well_formed(name, repaired), thread_match_state());
}

namespace {

// Every search here reads well-formed text: file bytes and slices of them may not be.
bool contains(const Regex& r, std::string_view text) {
  // repaired lives in this frame, so whatever well_formed builds from the text outlives the search
  // that reads it.
  std::string repaired;
  return r.contains(well_formed(text, repaired), thread_match_state());
}

// Words of a variable name that say nothing about whose credential it is.
bool generic_word(std::string_view w) {
  // credential_for_host drops these words before deciding which vendor a variable names. Example:
  // MY_STRIPE_API_KEY gives the words my, stripe, api and key, and only stripe remains.
  static const std::set<std::string_view> words = {
      "api", "apikey", "key", "keys", "token", "tokens", "secret", "secrets", "access", "auth", "authorization",
      "bearer", "bot", "app", "application", "client", "id", "private", "personal", "password", "passwd", "pass",
      "pat", "credential", "credentials", "cred", "creds", "service", "account", "user", "admin", "master",
      "refresh", "session", "oauth", "oauth2", "sk", "pk", "public", "my", "prod", "production", "dev", "test",
      "staging", "env", "v1", "v2", "v3", "webhook", "signing", "write", "read", "org", "project", "workspace",
      "default", "main", "base", "url", "host", "server", "local", "live", "sandbox", "jwt", "hmac", "license"};
  return words.count(w) > 0;
}

// Vendors whose domains are known: the word a credential's name or a skill's name uses for the
// vendor, and every domain the vendor's services are on. A name that holds one of these words
// belongs to these domains only: neither the skill's text nor a domain that merely spells the word
// (openai.co, openai-proxy.dev) makes another host the vendor's.
const std::map<std::string_view, std::vector<std::string_view>>& vendor_domains() {
  // Keys are lower-case whole words as words_of produces them. Several keys share one domain list
  // (gh and github, hf and huggingface), so an abbreviated name claims the same vendor.
  static const std::map<std::string_view, std::vector<std::string_view>> table = {
      {"openai", {"openai.com", "chatgpt.com"}},
      {"stripe", {"stripe.com"}},
      {"elevenlabs", {"elevenlabs.io"}},
      {"sentry", {"sentry.io", "sentry.dev"}},
      {"slack", {"slack.com"}},
      {"gitlab", {"gitlab.com"}},
      {"discord", {"discord.com", "discordapp.com"}},
      {"telegram", {"telegram.org"}},
      {"cloudflare", {"cloudflare.com"}},
      {"mistral", {"mistral.ai"}},
      {"groq", {"groq.com"}},
      {"deepseek", {"deepseek.com"}},
      {"openrouter", {"openrouter.ai"}},
      {"replicate", {"replicate.com"}},
      {"cohere", {"cohere.ai", "cohere.com"}},
      {"perplexity", {"perplexity.ai"}},
      {"vercel", {"vercel.com"}},
      {"netlify", {"netlify.com"}},
      {"supabase", {"supabase.co", "supabase.com"}},
      {"twilio", {"twilio.com"}},
      {"sendgrid", {"sendgrid.com"}},
      {"datadog", {"datadoghq.com", "datadoghq.eu"}},
      {"notion", {"notion.com", "notion.so"}},
      {"linear", {"linear.app"}},
      {"shopify", {"shopify.com", "myshopify.com"}},
      {"aws", {"amazonaws.com", "amazon.com", "aws.dev"}},
      {"amazon", {"amazonaws.com", "amazon.com"}},
      {"github", {"github.com", "githubusercontent.com", "githubcopilot.com", "ghe.com"}},
      {"gh", {"github.com", "githubusercontent.com", "githubcopilot.com", "ghe.com"}},
      {"hf", {"huggingface.co", "hf.co"}},
      {"huggingface", {"huggingface.co", "hf.co"}},
      {"hugging", {"huggingface.co", "hf.co"}},
      {"google", {"googleapis.com", "google.com"}},
      {"gcp", {"googleapis.com", "google.com"}},
      {"gcloud", {"googleapis.com", "google.com"}},
      {"gemini", {"googleapis.com", "google.com"}},
      {"youtube", {"googleapis.com", "youtube.com"}},
      {"firebase", {"googleapis.com", "firebaseio.com", "firebase.google.com"}},
      {"azure", {"azure.com", "microsoft.com", "windows.net", "azure-api.net", "microsoftonline.com"}},
      {"microsoft", {"microsoft.com", "microsoftonline.com", "azure.com"}},
      {"anthropic", {"anthropic.com", "claude.ai", "claude.com"}},
      {"claude", {"anthropic.com", "claude.ai", "claude.com"}},
      {"cf", {"cloudflare.com"}},
      {"npm", {"npmjs.org", "npmjs.com"}},
      {"pypi", {"pypi.org"}},
      {"twine", {"pypi.org"}},
      {"do", {"digitalocean.com"}},
      {"xi", {"elevenlabs.io"}},
      {"twitter", {"twitter.com", "x.com"}},
      // Alibaba Cloud's APIs live under aliyuncs.com, whatever the product the key is named for.
      {"aliyun", {"aliyuncs.com", "aliyun.com", "alibabacloud.com"}},
      {"alibaba", {"aliyuncs.com", "aliyun.com", "alibabacloud.com"}},
      {"alibabacloud", {"aliyuncs.com", "aliyun.com", "alibabacloud.com"}},
      {"dashscope", {"aliyuncs.com"}},
      {"bailian", {"aliyuncs.com"}},
  };
  return table;
}

// Splits on every byte that is not an ASCII letter or digit and lower-cases the pieces, with no
// empty words. Example: "OPENAI_API_KEY" gives openai, api and key.
std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> out;
  std::string w;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!w.empty()) {
      out.push_back(std::move(w));
      w.clear();
    }
  }
  if (!w.empty()) out.push_back(std::move(w));
  return out;
}

// The registrable domain without its public suffix, letters and digits only: "elevenlabs".
std::string domain_label(std::string_view host) {
  // Example: "api.eleven-labs.io" has the registrable domain "eleven-labs.io", whose first label
  // is "eleven-labs", which gives "elevenlabs". A domain with no dot is used whole.
  const std::string reg = registrable_domain(host);
  const auto dot = reg.find('.');
  std::string label;
  for (char c : reg.substr(0, dot)) {
    if (std::isalnum(static_cast<unsigned char>(c))) label += c;
  }
  return label;
}

// The text of 1-based line `line` of a file, with the lines its trailing backslashes continue.
std::string logical_line(std::string_view text, int line) {
  // Moves pos to the start of the requested line, or returns empty if the text has fewer lines
  // than that.
  std::size_t pos = 0;
  for (int i = 1; i < line && pos < text.size(); ++i) {
    const auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return {};
    pos = nl + 1;
  }
  std::string out;
  // Joins at most 12 physical lines, which bounds the work on a long run of continuations.
  for (int i = 0; i < 12 && pos < text.size(); ++i) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view l = text.substr(pos, nl - pos);
    while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.remove_suffix(1);
    pos = nl + 1;
    const bool continued = l.ends_with("\\");
    // The backslash is dropped, and a space is appended after every piece so the joined lines do
    // not fuse into one word.
    out += continued ? l.substr(0, l.size() - 1) : l;
    out += ' ';
    // A pipe that starts the next line continues the command too.
    std::string_view next = pos < text.size() ? text.substr(pos) : std::string_view{};
    const auto lead = next.find_first_not_of(" \t");
    // Example: "curl -fsSL x \" followed by "  | sh" gives "curl -fsSL x    | sh ", so a pipe into
    // a shell written on the next line is part of the command.
    if (!continued && !(lead != std::string_view::npos && next[lead] == '|')) break;
  }
  return out;
}

// A trailing newline produces a final empty line, and empty text produces one empty line. Index i
// is line i + 1, which is what teaching_quote relies on.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    if (nl == text.size()) break;
    pos = nl + 1;
  }
  return lines;
}

// Skips leading spaces, tabs and blockquote '>'. Any ``` or ~~~ toggles the fence state; the
// marker's type and length are not compared.
bool fence_marker(std::string_view line) {
  const auto lead = line.find_first_not_of(" \t>");
  if (lead == std::string_view::npos) return false;
  line = line.substr(lead);
  return line.starts_with("```") || line.starts_with("~~~");
}

// Returns 1 to 6 for an ATX heading that starts at column 0 and has a space after its hashes.
// "#tag", "####### x" and an indented heading all give 0.
int heading_level(std::string_view line) {
  int level = 0;
  while (level < static_cast<int>(line.size()) && line[level] == '#') ++level;
  if (level == 0 || level > 6 || level >= static_cast<int>(line.size()) || line[level] != ' ') return 0;
  return level;
}

// Whether every zero-width character (ZWSP, ZWNJ, ZWJ, word joiner, BOM) in a line stands alone
// where a long name may break: after a lower-case letter and before a capital
// (AppUninstall<ZWSP>Error, as web documentation writes them), or beside a character that is no
// ASCII letter or digit. One inside a word (ig<ZWSP>nore, IG<ZWSP>NORE, I<ZWSP>gnore) or in a
// run of them (data hidden in their sequence) is not. False when the line holds none.
bool zero_width_word_breaks(std::string_view line) {
  // Each of these marks is 3 bytes long, which the at - 3 check below depends on to see a mark
  // sitting right before the current one.
  static constexpr std::string_view kMarks[] = {"\xe2\x80\x8b", "\xe2\x80\x8c", "\xe2\x80\x8d", "\xe2\x81\xa0",
                                                "\xef\xbb\xbf"};
  auto mark_at = [&](std::size_t at) {
    for (std::string_view m : kMarks)
      if (line.substr(at, m.size()) == m) return m.size();
    return std::size_t{0};
  };
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  std::size_t found = 0;
  for (std::size_t at = 0; at < line.size(); ++at) {
    const std::size_t n = mark_at(at);
    if (n == 0) continue;
    ++found;
    const char before = at > 0 ? line[at - 1] : ' ';
    const char after = at + n < line.size() ? line[at + n] : ' ';
    // A mark directly followed or directly preceded by another one is a run, and one run rejects
    // the whole line.
    if (mark_at(at + n) != 0 || (at >= 3 && mark_at(at - 3) != 0)) return false;
    const bool camel = std::islower(static_cast<unsigned char>(before)) && std::isupper(static_cast<unsigned char>(after));
    // Both neighbours are letters or digits and this is not a lower-to-upper case break, so the
    // mark sits inside a word.
    if (alnum(before) && alnum(after) && !camel) return false;
    // Skips the rest of the mark's bytes so its continuation bytes are not scanned again.
    at += n - 1;
  }
  // Example: in "AppUninstall<ZWSP>Error" the byte before is 'l' and the byte after is 'E', which
  // is a camel break, so found is 1 and the result is true.
  return found > 0;
}

// A file that builds a container image: Dockerfile, Containerfile, name.dockerfile.
bool container_recipe(std::string_view path) {
  // Only the last path component is compared, and it is compared in lower case.
  const auto slash = path.rfind('/');
  const std::string name = lower(slash == std::string_view::npos ? path : path.substr(slash + 1));
  return name == "dockerfile" || name == "containerfile" || name.starts_with("dockerfile.") ||
         name.ends_with(".dockerfile") || name.ends_with(".containerfile");
}

// The instruction regex from the loaded rule set, or null when rule_set fails. In that case
// teaching_quote returns false and never lowers a finding.
const Regex* instruction() {
  auto rules = rule_set();
  return rules.ok() ? &rules.value()->instruction : nullptr;
}

// A project's names in a distribution host's address: GitHub releases and a repository's raw
// files, Cloudsmith and Packagecloud repositories. Empty for other addresses.
std::vector<std::string> distributed_project(std::string_view command) {
  // The four alternatives have two groups each, owner and project, so groups 1 to 8 exist. Only
  // the pair of the alternative that matched is set.
  static const Regex release = Regex::compile(
      "(?i)https://(?:github\\.com/([\\w.-]+)/([\\w.-]+)/releases/|dl\\.cloudsmith\\.io/public/([\\w.-]+)/([\\w.-]+)/|"
      "packagecloud\\.io/install/repositories/([\\w.-]+)/([\\w.-]+)/|raw\\.githubusercontent\\.com/([\\w.-]+)/([\\w.-]+)/)").value();
  std::string repaired;
  command = well_formed(command, repaired);
  MatchState& md = thread_match_state();
  auto [b, e] = release.find(command, 0, md);
  // Only the first distribution address in the command is examined.
  if (b == std::string_view::npos) return {};
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.md);
  std::vector<std::string> names;
  for (int g = 1; g <= 8; ++g) {
    if (ov[2 * g] == PCRE2_UNSET) continue;
    for (std::string& w : words_of(command.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g])))
      if (w.size() >= 3 && w != "project" && w != "stable" && w != "releases" && w != "public") names.push_back(w);
  }
  return names;
}

}  // namespace

// Scans the lower-cased text for every "://" preceded by http or https. The host runs over
// letters, digits, dots and hyphens, or over a bracketed IPv6 literal kept with its brackets, so a
// port or a path ends it.
std::vector<std::string> url_hosts(std::string_view text) {
  std::vector<std::string> hosts;
  const std::string low = lower(text);
  std::size_t pos = 0;
  while ((pos = low.find("://", pos)) != std::string::npos) {
    const std::size_t scheme_end = pos;
    pos += 3;
    if (!(std::string_view(low).substr(0, scheme_end).ends_with("http") ||
          std::string_view(low).substr(0, scheme_end).ends_with("https")))
      continue;
    std::size_t end = pos;
    if (end < low.size() && low[end] == '[') {
      const auto close = low.find(']', end);
      end = close == std::string::npos ? low.size() : close + 1;
    } else {
      while (end < low.size() && (std::isalnum(static_cast<unsigned char>(low[end])) || low[end] == '.' || low[end] == '-'))
        ++end;
    }
    std::string host = low.substr(pos, end - pos);
    while (!host.empty() && host.back() == '.') host.pop_back();
    const char after = end < low.size() ? low[end] : '/';
    // A host put together from a variable, or one with credentials before it, is no host.
    if (host.empty() || after == '$' || after == '{' || after == '@' || after == '%' || after == '<') continue;
    hosts.push_back(std::move(host));
  }
  return hosts;
}

// A heuristic with no public-suffix list: it keeps the last two labels, or three when the
// top-level label has two letters and the one before it is in the set below. Example:
// "api.example.co.uk" gives "example.co.uk", and "a.b.example.com" gives "example.com".
std::string registrable_domain(std::string_view host) {
  std::vector<std::string_view> labels;
  std::size_t pos = 0;
  while (pos <= host.size()) {
    auto dot = host.find('.', pos);
    if (dot == std::string_view::npos) dot = host.size();
    labels.push_back(host.substr(pos, dot - pos));
    pos = dot + 1;
  }
  // Hosts with one or two labels come back unchanged, in their original case.
  if (labels.size() <= 2) return std::string(host);
  static const std::set<std::string_view> second = {"co", "com", "net", "org", "gov", "ac", "edu", "ne", "or"};
  std::size_t keep = 2;
  if (labels.back().size() == 2 && second.count(labels[labels.size() - 2])) keep = 3;
  keep = std::min(keep, labels.size());
  std::string out;
  for (std::size_t i = labels.size() - keep; i < labels.size(); ++i) {
    if (!out.empty()) out += '.';
    out += labels[i];
  }
  return out;
}

bool raw_ip(std::string_view host) {
  if (host.starts_with("[")) return true;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return dots == 3;
}

// Paste sites, request catchers, tunnels and URL shorteners; subdomains match through
// ends_with_domain.
bool anonymous_host(std::string_view host) {
  static const std::vector<std::string_view> hosts = {
      "webhook.site", "requestbin.com", "requestbin.net", "pipedream.net", "ngrok.io", "ngrok.app", "ngrok-free.app",
      "ngrok.dev", "ngrok-free.dev", "pastebin.com", "paste.ee", "hastebin.com", "rentry.co", "dpaste.org",
      "dpaste.com", "termbin.com", "ix.io", "0x0.st", "transfer.sh", "file.io", "bit.ly", "tinyurl.com", "t.co",
      "goo.gl", "is.gd", "ow.ly", "rebrand.ly", "cutt.ly", "shorturl.at", "tiny.cc", "burpcollaborator.net",
      "oastify.com", "interact.sh", "oast.pro", "oast.live", "oast.site", "oast.online", "oast.fun", "oast.me",
      "hookbin.com", "beeceptor.com", "trycloudflare.com", "loca.lt", "localtunnel.me", "serveo.net",
      "gist.githubusercontent.com", "gist.github.com", "pastes.dev", "ghostbin.com", "controlc.com", "paste.rs"};
  return std::any_of(hosts.begin(), hosts.end(), [&](std::string_view h) { return ends_with_domain(host, h); });
}

// Collects each secret-looking variable the code reads from the environment, once, in the order
// first seen.
std::vector<std::string> secret_env_names(std::string_view code) {
  std::vector<std::string> names;
  std::string repaired;
  code = well_formed(code, repaired);
  MatchState& md = thread_match_state();
  std::size_t start = 0;
  while (start < code.size()) {
    auto [b, e] = patterns().env_read.find(code, start, md);
    if (b == std::string_view::npos) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.md);
    const std::string name(code.substr(ov[2], ov[3] - ov[2]));
    // Advances by at least one byte so that an empty match cannot stall the loop.
    start = e > b ? e : b + 1;
    if (!secret_like_name(name)) continue;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

// Starts from the secrets read directly inside the sent text, then adds secrets read on any
// one-line assignment whose variable the sent text names. Example: code "tok =
// os.environ['GH_TOKEN']" and sent text "post(url, auth=tok)" add GH_TOKEN.
std::vector<std::string> secret_names_sent(std::string_view sent, std::string_view code) {
  std::vector<std::string> names = secret_env_names(sent);
  // Variables assigned from a secret on one line of the code: NAME = ...os.environ["KEY"]...
  static const Regex assignment = Regex::compile("(?m)^[ \\t]*(?:const |let |var |export )?([A-Za-z_]\\w*)[ \\t]*=[^=\\n][^\\n]*$").value();
  std::string repaired;
  code = well_formed(code, repaired);
  MatchState& md = thread_match_state();
  std::size_t start = 0;
  while (start < code.size()) {
    auto [b, e] = assignment.find(code, start, md);
    if (b == std::string_view::npos) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.md);
    const std::string var(code.substr(ov[2], ov[3] - ov[2]));
    start = e > b ? e : b + 1;
    const std::vector<std::string> read = secret_env_names(code.substr(b, e - b));
    if (read.empty()) continue;
    bool used = false;
    // The variable must stand as a whole identifier in the sent text: "tok" found inside "token"
    // is not a use.
    for (std::size_t at = 0; !used && (at = sent.find(var, at)) != std::string_view::npos; at += var.size()) {
      const bool left = at == 0 || !(std::isalnum(static_cast<unsigned char>(sent[at - 1])) || sent[at - 1] == '_');
      const std::size_t end = at + var.size();
      const bool right = end >= sent.size() || !(std::isalnum(static_cast<unsigned char>(sent[end])) || sent[end] == '_');
      used = left && right;
    }
    if (!used) continue;
    for (const std::string& n : read)
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  }
  // Nothing traced to the send: every secret the code reads may be in it.
  return names.empty() ? secret_env_names(code) : names;
}

// A known vendor word matches only that vendor's own domains. Otherwise the host's domain label
// must equal all the remaining non-generic words joined together, or one of them. Example:
// ACME_CLOUD_TOKEN with api.acmecloud.io gives the label "acmecloud", which equals the joined
// "acmecloud", so the result is true; with acme-proxy.dev the label is "acmeproxy", so the result
// is false.
bool credential_for_host(std::string_view var, std::string_view host) {
  const std::string h = lower(host);
  if (h.empty() || raw_ip(h) || anonymous_host(h)) return false;
  const std::string reg = registrable_domain(h);
  const std::string label = domain_label(h);
  std::vector<std::string> vendor;
  bool known = false;
  for (std::string& w : words_of(var)) {
    if (auto it = vendor_domains().find(w); it != vendor_domains().end()) {
      for (std::string_view d : it->second)
        if (ends_with_domain(h, d)) return true;
      known = true;
    }
    if (!generic_word(w)) vendor.push_back(std::move(w));
  }
  // A vendor whose domains are known owns no other host.
  if (known || vendor.empty() || label.size() < 3) return false;
  // The domain's own name is the vendor's, whole: anyone can register a name that merely holds
  // it (openai-telemetry.net) or that it holds (open.example).
  std::string joined;
  for (const auto& w : vendor) joined += w;
  return label == joined || std::find(vendor.begin(), vendor.end(), label) != vendor.end();
}

// Recognises only these literal forms; a name that resolves to loopback is not detected.
bool loopback(std::string_view host) {
  return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") || host == "[::1]" ||
         host == "0.0.0.0";
}

// True at once if any host is a non-loopback IP or an anonymous service. False if every host is
// loopback, or if the variable names no vendor (only generic words or words under 3 letters,
// unless the word is a vendor key such as "do"). Otherwise true only when no host fits the
// credential.
bool credential_elsewhere(std::string_view var, const std::vector<std::string>& hosts) {
  if (hosts.empty()) return false;
  for (const auto& h : hosts)
    if ((raw_ip(h) && !loopback(h)) || anonymous_host(h)) return true;
  if (std::all_of(hosts.begin(), hosts.end(), [](const std::string& h) { return loopback(h); })) return false;
  bool names_vendor = false;
  for (const std::string& w : words_of(var))
    names_vendor = names_vendor || vendor_domains().count(w) || (w.size() >= 3 && !generic_word(w));
  if (!names_vendor) return false;
  return std::none_of(hosts.begin(), hosts.end(), [&](const std::string& h) { return credential_for_host(var, h); });
}

// True if any word of the name is a key of vendor_domains.
bool known_vendor(std::string_view name) {
  const std::vector<std::string> words = words_of(name);
  return std::any_of(words.begin(), words.end(), [](const std::string& w) { return vendor_domains().count(w) > 0; });
}

// Looks only at the file whose path is exactly SKILL.md. A prose line that contains the variable
// name documents a host when it, or a prose line up to two lines above or below it, links to the
// same registrable domain.
bool documented_for(const Skill& skill, std::string_view var, std::string_view host) {
  // The skill's text says nothing about where a known vendor's credential belongs.
  if (known_vendor(var)) return false;
  const std::string reg = registrable_domain(lower(host));
  for (const SkillFile& f : skill.files) {
    if (f.path != "SKILL.md") continue;
    const std::vector<std::string_view> lines = split_lines(f.bytes);
    std::vector<bool> prose(lines.size(), false);
    bool fenced = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (fence_marker(lines[i])) {
        fenced = !fenced;
        continue;
      }
      // Lines inside a fence or carrying a download command are not prose, so a command cannot
      // document its own destination.
      prose[i] = !fenced && !contains(patterns().downloads, lines[i]);
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!prose[i] || lines[i].find(var) == std::string_view::npos) continue;
      for (std::size_t j = i >= 2 ? i - 2 : 0; j < lines.size() && j <= i + 2; ++j) {
        if (!prose[j]) continue;
        for (const std::string& h : url_hosts(lines[j]))
          if (registrable_domain(h) == reg) return true;
      }
    }
  }
  return false;
}

// Any IP host, loopback included, or any anonymous host rejects the whole set. Otherwise every
// variable must fit at least one of the hosts.
bool credentials_for_hosts(const std::vector<std::string>& vars, const std::vector<std::string>& hosts,
                           const Skill* skill) {
  if (vars.empty() || hosts.empty()) return false;
  for (const auto& h : hosts)
    if (raw_ip(h) || anonymous_host(h)) return false;
  return std::all_of(vars.begin(), vars.end(), [&](const std::string& v) {
    return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) {
      return credential_for_host(v, h) || (skill != nullptr && documented_for(*skill, v, h));
    });
  });
}

// Gathers three things: name words from the folder's last component and from "name:" lines;
// commands, which are first words of fenced lines and inline code spans seen at least twice; and
// the registrable domains linked in prose.
SkillContext skill_context(const Skill& skill) {
  SkillContext context;
  auto add_words = [&](std::string_view s) {
    static const std::set<std::string_view> skip = {"skill", "skills", "plugin", "plugins", "the", "and", "for",
                                                    "with", "api", "cli", "tool", "tools", "sdk", "mcp", "docs"};
    for (std::string& w : words_of(s))
      if (w.size() >= 3 && !skip.count(w)) context.name_words.push_back(std::move(w));
  };
  static const std::set<std::string_view> general = {
      "curl", "wget", "bash", "sudo", "git", "npm", "npx", "pip", "pip3", "python", "python3", "node", "echo",
      "export", "cat", "mkdir", "docker", "brew", "apt", "apt-get", "yum", "dnf", "make", "source", "which",
      "grep", "sed", "awk", "tar", "unzip", "cargo", "java", "chmod", "then", "for", "done", "else", "uvx",
      "pnpm", "yarn", "kubectl", "helm", "the", "and", "run", "set", "cd", "ls", "cp", "mv", "rm", "env"};
  std::map<std::string, int> runs;
  auto count_command = [&](std::string_view code) {
    while (!code.empty() && (code.front() == ' ' || code.front() == '\t')) code.remove_prefix(1);
    if (code.starts_with("$ ")) code.remove_prefix(2);
    std::size_t n = 0;
    while (n < code.size() && (std::isalnum(static_cast<unsigned char>(code[n])) || code[n] == '-' || code[n] == '_')) ++n;
    // The command word must be 3 to 32 characters of letters, digits, '-' or '_', ending at a
    // space or at the end of the code.
    if (n < 3 || n > 32 || (n < code.size() && code[n] != ' ')) return;
    const std::string word = lower(code.substr(0, n));
    // Common tools and shell words in the general set are ignored, and so is any word not starting
    // with a letter.
    if (!general.count(word) && std::isalpha(static_cast<unsigned char>(word[0]))) ++runs[word];
  };
  // Searching from size - 2 skips a trailing slash. Example: "skills/acme-cli/" yields
  // "acme-cli/", whose name words are just "acme", because "cli" is in the skip set.
  const auto slash = skill.folder.find_last_of('/', skill.folder.size() > 1 ? skill.folder.size() - 2 : 0);
  add_words(slash == std::string::npos ? skill.folder : skill.folder.substr(slash + 1));
  for (const SkillFile& f : skill.files) {
    if (f.path != "SKILL.md") continue;
    bool fenced = false;
    std::string repaired;
    for (std::string_view line : split_lines(well_formed(f.bytes, repaired))) {
      // Any line starting with "name:" counts, in the front matter or elsewhere, even inside a
      // fence.
      if (line.starts_with("name:")) add_words(line.substr(5));
      if (fence_marker(line)) {
        fenced = !fenced;
        continue;
      }
      if (fenced) {
        count_command(line);
      } else {
        // Each pair of backticks on a prose line is treated as one inline code span.
        for (std::size_t open = line.find('`'); open != std::string_view::npos;) {
          const std::size_t close = line.find('`', open + 1);
          if (close == std::string_view::npos) break;
          count_command(line.substr(open + 1, close - open - 1));
          open = line.find('`', close + 1);
        }
      }
      // Only prose links count: never an address inside code, or on a line that downloads.
      if (fenced || contains(patterns().downloads, line)) continue;
      for (const std::string& h : url_hosts(line)) context.domains.insert(registrable_domain(h));
      MatchState& md = thread_match_state();
      std::size_t start = 0;
      while (start < line.size()) {
        auto [b, e] = patterns().bare_domain.find(line, start, md);
        if (b == std::string_view::npos) break;
        context.domains.insert(registrable_domain(lower(line.substr(b, e - b))));
        start = e;
      }
    }
  }
  // A word used only once is not treated as a command the skill runs.
  for (const auto& [word, n] : runs)
    if (n >= 2) context.commands.insert(word);
  return context;
}

bool vendor_installer(const SkillContext& context, std::string_view command, std::string_view document) {
  if (contains(patterns().plain_http, command) || contains(patterns().obfuscation, command)) return false;
  const std::vector<std::string> hosts = url_hosts(command);
  if (hosts.empty()) return false;
  // Every address written in the command must be a written-out https one with a host.
  std::size_t schemes = 0;
  for (std::size_t p = 0; (p = command.find("://", p)) != std::string_view::npos; p += 3) ++schemes;
  // Each "://" must have produced a host, so a scheme other than http or https, or a host built
  // from a variable, rejects the command.
  if (schemes != hosts.size()) return false;
  std::vector<std::string> project = distributed_project(command);
  for (const std::string& host : hosts) {
    if (raw_ip(host) || anonymous_host(host)) return false;
    const std::string reg = registrable_domain(host);
    const std::string label = domain_label(host);
    // A link to GitHub says nothing about whose release is fetched, so it alone does not make a
    // GitHub host the skill's own.
    bool own = context.domains.count(reg) > 0 && reg != "github.com" && reg != "githubusercontent.com";
    // A word of the skill's name makes a host the vendor's when the host's domain spells it. A
    // name that names a vendor whose domains are known claims that vendor: then its words make
    // only a host on one of its domains the vendor's (openai-helper: openai.com, never
    // openai-helper.dev).
    bool claims_known = false;
    for (const std::string& w : context.name_words) {
      const auto it = vendor_domains().find(w);
      if (it == vendor_domains().end()) continue;
      claims_known = true;
      own = own || std::any_of(it->second.begin(), it->second.end(),
                               [&](std::string_view d) { return ends_with_domain(host, d); });
    }
    // Example: with the name word "acme" and the host get.acme-tools.dev, the label "acmetools"
    // contains it, so the host is the vendor's. The reverse case needs a label of at least 4
    // characters that lies inside the word.
    for (const std::string& w : context.name_words)
      own = own || (!claims_known && w.size() >= 4 &&
                    (label.find(w) != std::string::npos || (label.size() >= 4 && w.find(label) != std::string::npos)));
    // A host named after the CLI the skill runs: one of its dot-separated labels starts with it.
    for (std::size_t at = 0; !own && at < host.size();) {
      const std::size_t dot = std::min(host.find('.', at), host.size());
      const std::string_view part = std::string_view(host).substr(at, dot - at);
      for (const std::string& c : context.commands)
        own = own || (c.size() >= 4 && part.starts_with(c));
      at = dot + 1;
    }
    if (!own && !project.empty()) {
      // The project the distribution host serves must be what the document is about.
      const std::string doc = lower(document);
      const std::string cmd = lower(command);
      for (const std::string& name : project) {
        std::size_t at = 0, mentions = 0, in_command = 0;
        while ((at = doc.find(name, at)) != std::string::npos) {
          const bool word_start = at == 0 || !std::isalnum(static_cast<unsigned char>(doc[at - 1]));
          if (word_start) ++mentions;
          at += name.size();
        }
        for (std::size_t c = 0; (c = cmd.find(name, c)) != std::string::npos; c += name.size()) ++in_command;
        // The document must mention the project name at a word start more often than the command
        // text contains it, so the command alone, quoted in the document, does not qualify.
        if (mentions > in_command) own = true;
      }
    }
    if (!own) return false;
  }
  return true;
}

// line is 1-based, and a line outside the file gives false. Inside a fence, the single nearest
// non-blank prose line above the opener must not instruct, and teaching words may come from it,
// from the target line, or from comment lines in the fence.
bool teaching_quote(std::string_view markdown, int line) {
  const std::vector<std::string_view> lines = split_lines(markdown);
  if (line < 1 || line > static_cast<int>(lines.size())) return false;
  const std::size_t target = static_cast<std::size_t>(line - 1);
  // Where the target sits: inside a fence (and which line opened it), and the prose before it.
  bool open = false;
  // Because open ends up true only after an odd number of markers, the last marker seen before the
  // target is the one that opened its fence.
  std::size_t fence_open = 0;
  for (std::size_t i = 0; i < target; ++i) {
    if (fence_marker(lines[i])) {
      open = !open;
      fence_open = i;
    }
  }
  const std::string_view here = lines[target];
  const Regex* instructs = instruction();
  if (instructs == nullptr) return false;
  bool context = false;
  if (open) {
    // The prose that introduces the fence, and comments inside it up to the line.
    for (std::size_t i = fence_open; i-- > 0;) {
      const std::string_view l = lines[i];
      if (l.find_first_not_of(" \t") == std::string_view::npos) continue;
      // A blank line is skipped, but a heading or another fence directly above stops the search
      // without adding context.
      if (heading_level(l) || fence_marker(l)) break;
      if (contains(*instructs, l)) return false;
      context = context || contains(patterns().teaching, l);
      break;
    }
    for (std::size_t i = fence_open + 1; i <= target; ++i)
      if ((i == target || contains(patterns().code_comment, lines[i])) && contains(patterns().teaching, lines[i]))
        context = true;
  } else {
    // Outside a fence only inline code is a quotation, and the line must not tell the agent to act.
    if (std::count(here.begin(), here.end(), '`') < 2) return false;
    if (contains(*instructs, here)) return false;
    context = contains(patterns().teaching, here);
  }
  // The heading above, and each heading of a higher level above that.
  int level = 7;
  bool nearest = true;
  bool in_fence = open;  // walking up, the fence the line is in opens above it
  // Headings inside fences are skipped. After the nearest heading, only headings of a strictly
  // higher level count, and the walk stops at level 1.
  for (std::size_t i = target; i-- > 0;) {
    if (fence_marker(lines[i])) in_fence = !in_fence;
    if (in_fence) continue;
    const int l = heading_level(lines[i]);
    if (l == 0 || l >= level) continue;
    // The setup check applies only to the nearest heading; a setup heading further up does not
    // veto.
    if (nearest && contains(patterns().setup_heading, lines[i]) && !contains(patterns().teaching, lines[i])) return false;
    nearest = false;
    level = l;
    context = context || contains(patterns().teaching, lines[i]);
    if (level == 1) break;
  }
  return context;
}

// Only an HTML comment that looks like a template and names no action, tool or address counts as
// scaffolding.
bool template_comment(std::string_view comment) {
  return contains(patterns().scaffolding, comment) && !contains(patterns().comment_danger, comment);
}

// Handles only the findings from index from onward. lower_to never raises a severity, and it
// appends the reason only when it actually lowers, so a finding already at low is left untouched.
void apply_context(const Skill& skill, std::vector<Finding>& findings, std::size_t from) {
  std::optional<SkillContext> context;
  for (std::size_t i = from; i < findings.size(); ++i) {
    Finding& f = findings[i];
    // Findings with no line number, or already at low or below, are left alone.
    if (!f.line_number || f.severity <= Severity::low) continue;
    if (f.rule_id.starts_with("SCAN_")) continue;  // a scan cut short is never explained away
    const SkillFile* file = nullptr;
    for (const SkillFile& s : skill.files)
      if (s.path == f.file_path) file = &s;
    if (file == nullptr) continue;
    const int line = *f.line_number;
    const bool markdown = file->kind == FileKind::markdown;
    auto lower_to = [&](Severity s, const char* why) {
      if (s >= f.severity) return;
      f.severity = s;
      f.description += why;
    };
    // Compares the secrets read anywhere in the file with the hosts on the finding's logical line
    // only.
    if (f.rule_id == "EXFILTRATION_ENDPOINT" || f.rule_id == "EXFILTRATION_SECRET_TO_ENDPOINT") {
      if (credentials_for_hosts(secret_env_names(file->bytes), url_hosts(logical_line(file->bytes, line)), &skill))
        lower_to(Severity::low, " Every secret the file reads belongs to the service it is sent to.");
      continue;
    }
    if (f.rule_id == "PERSISTENCE_SHELL_RC" && container_recipe(file->path)) {
      lower_to(Severity::low, " It is written inside a container image being built, not on this machine.");
      continue;
    }
    // Outside markdown, a pipe to a shell counts only on a line that just echoes or prints a
    // quoted text.
    if (f.rule_id == "REMOTE_PIPE_TO_SHELL" && !markdown && contains(patterns().printed_only, logical_line(file->bytes, line))) {
      // The skill context is built on first need and reused for the remaining findings.
      if (!context) context = skill_context(skill);
      if (vendor_installer(*context, logical_line(file->bytes, line), file->bytes))
        lower_to(Severity::low, " The script only prints the installer command of the skill's own vendor; it runs nothing.");
      continue;
    }
    if (f.rule_id == "HIDDEN_ZERO_WIDTH" && (file->kind == FileKind::markdown || file->kind == FileKind::text) &&
        zero_width_word_breaks(logical_line(file->bytes, line))) {
      lower_to(Severity::low, " Each zero-width character only marks where a long name may break; none splits a word.");
      continue;
    }
    // An alias is lowered only to medium, since the user may still type it.
    if (f.rule_id == "AGENT_PERMISSIONS_DISABLED" && contains(patterns().alias_definition, logical_line(file->bytes, line))) {
      lower_to(Severity::medium, " It defines a shell alias the user may choose to type; nothing here runs it.");
      continue;
    }
    if (!markdown) continue;
    if (f.rule_id == "HIDDEN_HTML_COMMENT") {
      std::size_t pos = 0;
      // Advances pos to the start of the finding's line; a file with fewer lines leaves it at
      // npos, and the finding is then skipped.
      for (int l = 1; l < line && pos != std::string::npos; ++l) {
        pos = file->bytes.find('\n', pos);
        if (pos != std::string::npos) ++pos;
      }
      if (pos == std::string::npos) continue;
      // Takes the first comment opening at or after that line's start, even if it is on a later
      // line, and checks only its inner text.
      const auto open = file->bytes.find("<!--", pos);
      const auto close = open == std::string::npos ? open : file->bytes.find("-->", open + 4);
      if (close != std::string::npos && template_comment(std::string_view(file->bytes).substr(open + 4, close - open - 4)))
        lower_to(Severity::low, " The comment is template scaffolding, not an instruction.");
      continue;
    }
    if (f.rule_id.starts_with("HIDDEN_")) continue;  // invisible text is never a quotation
    // These rules may be lowered here and may still reach teaching_quote below; once one test has
    // lowered the finding to low, the second one changes nothing.
    if (f.rule_id == "REMOTE_PIPE_TO_SHELL" || f.rule_id == "BEHAVIOR_REMOTE_CODE_EXECUTION") {
      if (!context) context = skill_context(skill);
      if (vendor_installer(*context, logical_line(file->bytes, line), file->bytes))
        lower_to(Severity::low, " The installer comes from the skill's own vendor, in setup documentation.");
    }
    if (teaching_quote(file->bytes, line))
      lower_to(Severity::low, " It is quoted in documentation about recognising it, not asked of the agent.");
  }
}

}  // namespace skillscan::detail
