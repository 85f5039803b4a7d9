/*
 * Checks IsSafeBrowserUrl against two fixed lists: addresses it must accept and addresses it must
 * refuse, each refusal paired with the reason it is listed for so that a failure names the rule
 * that gave way. The accepted ones are http or https with a host, in any letter case, with user
 * information, a port, an IPv6 literal, percent escapes or a non-ASCII host. The refused ones
 * cover control and shell-special characters, every other scheme, and a missing or malformed host,
 * port or escape.
 */
#include "shell/url_safety.h"

#include <string>

#include <gtest/gtest.h>

namespace velmora::shell {
namespace {

// Each address must pass; streaming it into the failure message shows which one failed, since
// otherwise only the line of the loop is reported.
TEST(UrlSafetyTest, AcceptsOrdinaryAddresses) {
  for (const char* url : {
           "https://velmora.dev/releases",
           "http://127.0.0.1:8479/manifest.json",
           "https://example.com/docs?version=2#install",
           "HTTPS://Example.COM/",
           "https://user@example.com:8443/a/b",
           "https://[::1]:8080/",
           "https://example.com/a%20b",
           "https://例え.jp/",
       }) {
    EXPECT_TRUE(IsSafeBrowserUrl(url)) << url;
  }
}

TEST(UrlSafetyTest, RefusesUnsafeAddresses) {
  struct Case {
    std::string url;
    const char* why;
  };
  const Case cases[] = {
      {"", "empty"},
      {"example.com", "no scheme"},
      {"://example.com", "empty scheme"},
      {"1http://example.com", "scheme must start with a letter"},
      {"ht_tp://example.com", "bad scheme character"},
      {std::string("https://example.com/\0x", 21), "NUL byte"},
      {"https://example.com/\n", "line feed"},
      {"https://example.com/\t", "tab"},
      {"https://example.com/\x7f", "DEL"},
      {"https://example.com/a;b", "semicolon"},
      {"https://example.com/?a=1&b=2", "ampersand"},
      {"https://example.com/$(id)", "command substitution"},
      {"https://example.com/`id`", "backquote"},
      {"https://example.com/a|b", "pipe"},
      {"https://example.com/<a>", "redirection"},
      {"https://example.com/a b", "space"},
      {"https://example.com/a\\b", "backslash"},
      {"https://example.com/'a'", "single quote"},
      {"https://example.com/\"a\"", "double quote"},
      {"javascript:alert(1)", "script scheme"},
      {"JavaScript:void 0", "script scheme, any case"},
      {"vbscript:msgbox", "script scheme"},
      {"data:text/html,hi", "data scheme"},
      {"file:///etc/passwd", "file scheme"},
      {"FILE:///etc/passwd", "file scheme, any case"},
      {"ftp://example.com/a", "FTP scheme"},
      // Only web pages: any other scheme starts some other program.
      {"smb://host/share", "network share"},
      {"sftp://host/file", "SFTP"},
      {"apt:velmora", "package installer"},
      {"ssh://host", "SSH"},
      {"mailto:team@velmora.dev", "mail, which the page never opens"},
      {"tel:+4912345", "telephone"},
      {"irc://host/chan", "chat"},
      {"nfs://host/export", "network file system"},
      {"about:blank", "browser page"},
      {"velmora://app/", "the app's own scheme"},
      {"httpx://example.com", "a scheme that only starts like a web one"},
      {"https+x://example.com", "a scheme that only starts like a web one"},
      {"https://", "web address without host"},
      {"https:///path", "web address without host"},
      {"http:example.com", "web address without authority"},
      {"https://user@/x", "only user information"},
      {"https://:8080/", "only a port"},
      {"https://example.com:80x/", "port with letters"},
      {"https://[::1/", "unclosed IPv6 literal"},
      {"https://example.com/%zz", "bad percent escape"},
      {"https://example.com/%4", "short percent escape"},
  };
  // EXPECT rather than ASSERT keeps the loop going, so one run lists every address that was
  // wrongly accepted, each with its reason.
  for (const auto& c : cases) {
    EXPECT_FALSE(IsSafeBrowserUrl(c.url)) << c.why << ": " << c.url;
  }
}

}  // namespace
}  // namespace velmora::shell
