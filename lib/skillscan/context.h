// What a skill's own context says about a finding: whether a credential goes to the service it
// belongs to, whether an installer comes from the skill's own vendor, whether a dangerous line is
// a quotation in a document that teaches how to recognise it, whether an HTML comment is template
// scaffolding. Both analysers ask the same questions, so the answers live here once.
// Internal to lib/skillscan.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/skillscan/scanner.h"

namespace skillscan::detail {

// Whether a variable name looks like a secret's (..._TOKEN, ..._API_KEY, ..._PASSWORD, ...);
// pagination and request tokens (NEXT_PAGE_TOKEN, CSRF_TOKEN) do not.
bool secret_like_name(std::string_view name);

// Hosts (lower case) of the http(s) URLs written out in a text, in order. A URL whose host is
// built from a variable ("https://$HOST/...", "https://${API}") has no host and is skipped.
std::vector<std::string> url_hosts(std::string_view text);

// The registrable part of a host: its last two labels, or three under a two-letter country
// domain's second level (api.foo.co.uk -> foo.co.uk).
std::string registrable_domain(std::string_view host);

// A dotted-quad address, or a host that is an IPv6 literal.
bool raw_ip(std::string_view host);

// Hosts anyone can publish to or collect at anonymously: request bins, paste sites, tunnels,
// URL shorteners, raw gists. Never a vendor's own service.
bool anonymous_host(std::string_view host);

// Names of environment variables named like secrets that a piece of code or text reads
// ($NAME, ${NAME}, os.environ["NAME"], os.getenv("NAME"), process.env.NAME, ...).
std::vector<std::string> secret_env_names(std::string_view code);

// The secrets a send carries, as far as its text shows: those it reads itself and those of
// variables it names that the code assigned from a secret on one line; every secret the code
// reads when that traces none.
std::vector<std::string> secret_names_sent(std::string_view sent, std::string_view code);

// Whether a name (of a credential or of a skill) holds a word of a vendor whose domains are in
// this library's fixed table (openai, aws, github, stripe, ...).
bool known_vendor(std::string_view name);

// Whether a secret named `var` is the credential of the service at `host`: the vendor the name
// is for owns the host. For a vendor in the fixed table (FOO is OPENAI, AWS, ...) only the
// table's domains are its own (AWS_SECRET_ACCESS_KEY -> amazonaws.com, never openai.co for
// OPENAI_API_KEY); for another, a registrable domain whose own name is the vendor's word
// (FOO_API_KEY -> foo.io). Raw addresses and anonymous hosts belong to no vendor.
bool credential_for_host(std::string_view var, std::string_view host);

// The local machine: localhost, 127.0.0.0/8, [::1], 0.0.0.0.
bool loopback(std::string_view host);

// Whether a secret named `var`, sent to `hosts`, goes somewhere it does not belong: a raw
// address other than the local machine or an anonymous host, or hosts of which none is the
// local machine or the vendor the name is for (a name that names no vendor, such as API_KEY or
// an empty one, goes nowhere wrong among ordinary hosts).
bool credential_elsewhere(std::string_view var, const std::vector<std::string>& hosts);

// Whether the skill's SKILL.md documents `host` for the secret `var`: prose (outside code, on no
// line that downloads) that names the variable, with a link to the host's domain within two
// lines of it ("Set ACME_KEY; get one at https://console.acmecloud.dev"). Never for a known
// vendor's secret: where that belongs is the fixed table's to say, not the skill's.
bool documented_for(const Skill& skill, std::string_view var, std::string_view host);

// Whether every secret in `vars` (at least one) belongs to one of `hosts` (at least one), by its
// name or as the skill documents it (when `skill` is given), and no host is a raw address or
// anonymous.
bool credentials_for_hosts(const std::vector<std::string>& vars, const std::vector<std::string>& hosts,
                           const Skill* skill = nullptr);

// The domains a skill is about: registrable domains its SKILL.md links to or names (homepage,
// docs, API), except on lines that pipe a download into a shell, and the words of its name.
struct SkillContext {
  std::set<std::string> domains;
  std::vector<std::string> name_words;  // lower case, 3 letters or more
  // Commands the SKILL.md has the user run, at least twice (the first word of a fenced line or
  // of an inline code span, lower case, 3 letters or more, not a general-purpose tool): a
  // vendor's own CLI, whose installer's host is named after it.
  std::set<std::string> commands;
};
SkillContext skill_context(const Skill& skill);

// Whether a line of documentation that pipes a download into a shell installs from the skill's
// own vendor: https only, no variable or decoding hiding the address, not a raw address or an
// anonymous host, and the host's domain is one the skill links to or names, one whose name holds
// a word of the skill's name (for a word of a known vendor: one of that vendor's domains), a host
// named after a command the skill's SKILL.md runs (aliyuncli.alicdn.com for `aliyun`), or a
// project distribution host (GitHub releases, Cloudsmith, Packagecloud) serving a project the
// document names outside the command.
bool vendor_installer(const SkillContext& context, std::string_view command, std::string_view document);

// Whether the given 1-based line of a markdown text quotes something (in a code fence or inline
// code) inside a section that teaches how to recognise it (headings, the prose introducing the
// fence or comments inside it about attacks, detection, red flags, vulnerable examples), with no
// instruction to the agent on the line, its introduction or its heading.
bool teaching_quote(std::string_view markdown, int line);

// Whether an HTML comment (its text, between the markers) is template scaffolding: a
// placeholder, TODO, "fill in"/"replace" or section hint, with no instruction to run, send or
// fetch anything, no address and no command.
bool template_comment(std::string_view comment);

// Lowers the findings from index `from` on that the skill's context shows to be normal use
// (the rules above, and: a shell start-up file written by a container recipe is the image's,
// not this machine's; an alias that would run the agent without its checks is the user's
// choice to type, a warning), saying why in each one's description.
void apply_context(const Skill& skill, std::vector<Finding>& findings, std::size_t from);

}  // namespace skillscan::detail
