// IMAP folders as inputs. The URL forms alone; then kaldo convert and kaldo
// tracks against a real Dovecot started here (dovecot_server.h), whose
// folders hold the same e-mails as an mbox written beside them: the
// outputs must be the same, the folder's flags untouched, and a server
// that cannot be trusted, a wrong password or a silent server refused.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "tests/tool/dovecot_server.h"
#include "tool/sources/imap_client.h"
#include "tool/sources/imap_folder.h"
#include "tool_test_support.h"

namespace kaldo::tool::testing {
namespace {

TEST(ImapUrl, ReadsTheFormsAUserWrites) {
  const struct {
    const char* why;
    std::string url;
    std::string host;  // empty: refused, `folder` then holds part of the reason
    int port;
    bool tls;
    std::string user;
    std::string folder;
    std::string folder_utf8;
  } cases[] = {
      {"no folder is INBOX, the IMAP port", "imap://fleet@mail.example.org", "mail.example.org", 143, false, "fleet", "INBOX", "INBOX"},
      {"imaps on its own port", "imaps://fleet@mail.example.org/INBOX", "mail.example.org", 993, true, "fleet", "INBOX", "INBOX"},
      {"a port and a user that is an address", "IMAPS://ops%40fleet.example@mail.example.org:1993/Archive",
       "mail.example.org", 1993, true, "ops@fleet.example", "Archive", "Archive"},
      {"a folder in UTF-8 is sent in modified UTF-7", "imap://u@h/Fleet/Eing%C3%A4nge", "h", 143, false, "u",
       "Fleet/Eing&AOQ-nge", "Fleet/Eingänge"},
      {"a folder as the server lists it", "imap://u@h/Fleet/Eing&AOQ-nge", "h", 143, false, "u",
       "Fleet/Eing&AOQ-nge", "Fleet/Eingänge"},
      {"an ampersand that is no modified UTF-7", "imap://u@h/R&D", "h", 143, false, "u", "R&-D", "R&D"},
      {"an IPv6 address", "imap://u@[::1]:1143/INBOX", "::1", 1143, false, "u", "INBOX", "INBOX"},
      {"a password in the URL", "imap://fleet:secret@h/INBOX", "", 0, false, "", "must not hold a password", ""},
      {"no user", "imap://h/INBOX", "", 0, false, "", "needs a user", ""},
      {"a query", "imap://u@h/INBOX?x=1", "", 0, false, "", "nothing else", ""},
      {"not a URL", "imap://", "", 0, false, "", "not an IMAP URL", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_TRUE(is_imap_url(c.url));
    imap_url url;
    std::string error;
    const bool read = parse_imap_url(c.url, &url, &error);
    if (c.host.empty()) {
      EXPECT_FALSE(read);
      EXPECT_NE(error.find(c.folder), std::string::npos) << error;
      EXPECT_EQ(error.find("secret"), std::string::npos) << "the password is repeated: " << error;
      continue;
    }
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(url.endpoint.host, c.host);
    EXPECT_EQ(url.endpoint.port, c.port);
    EXPECT_EQ(url.endpoint.tls, c.tls);
    EXPECT_EQ(url.endpoint.user, c.user);
    EXPECT_EQ(url.folder, c.folder);
    EXPECT_EQ(url.folder_utf8, c.folder_utf8);
  }
  EXPECT_FALSE(is_imap_url("imap.mbox"));
  EXPECT_FALSE(is_imap_url("/mail/imap://x"));
}

TEST(ImapUrl, NamesEmailsAndTellsLoopbackApart) {
  EXPECT_EQ(imap_name_part("Fleet.Eingänge", '.'), "Fleet_Eingänge");
  EXPECT_EQ(imap_name_part("Fleet/2024\\x", '.'), "Fleet_2024_x");
  EXPECT_EQ(imap_name_part("INBOX", 0), "INBOX");
  for (const char* host : {"localhost", "127.0.0.1", "127.8.9.10", "::1"}) EXPECT_TRUE(is_loopback_host(host)) << host;
  for (const char* host : {"128.0.0.1", "localhost.example.org", "10.0.0.1", "::2", "127.0.0.1.example.org"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

TEST(ImapBatches, BoundedInEmailsAndBytesAndNeverEmpty) {
  using sizes = std::vector<imap_client::email_size>;
  using batches = std::vector<std::vector<std::uint32_t>>;
  const struct {
    const char* why;
    sizes emails;
    batches expected;
  } cases[] = {
      {"an empty folder", {}, {}},
      {"a count's worth", {{1, 10}, {2, 10}, {3, 10}, {5, 10}}, {{1, 2, 3}, {5}}},
      {"bytes fill up first", {{1, 60}, {2, 40}, {3, 1}}, {{1, 2}, {3}}},
      {"an e-mail larger than a batch stands alone", {{1, 10}, {2, 500}, {3, 10}}, {{1}, {2}, {3}}},
      {"an empty e-mail counts too", {{1, 0}, {2, 0}, {3, 0}, {4, 0}}, {{1, 2, 3}, {4}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imap_batches(c.emails, 3, 100), c.expected) << c.why;
  }
}

struct run_result {
  int status;
  std::string err;
  double seconds;
};

// `environment` goes before the program ("KALDO_IMAP_PASSWORD=..."); the
// tests' own environment never lends a password.
run_result run_kaldo(const std::string& arguments, const std::string& environment = "") {
  temp_dir scratch;
  const std::string err = scratch.path() + "/stderr";
  const std::string command = "env -u KALDO_IMAP_PASSWORD " + environment + " '" + KALDO_PROGRAM + "' " +
                              arguments + " >/dev/null 2>'" + err + "'";
  const auto started = std::chrono::steady_clock::now();
  const int raw = std::system(command.c_str());
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(err), took.count()};
}

// Every file under `folder` by name: a Maildir keeps an e-mail's flags in
// its file name, so a changed flag shows as a changed name.
std::set<std::string> names_under(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().string();
    if (name.find("/cur/") != std::string::npos || name.find("/new/") != std::string::npos) names.insert(name);
  }
  return names;
}

// The subfolder as Dovecot keeps it on disk (modified UTF-7) and in a URL.
const char* const subfolder = "Fleet.Eing&AOQ-nge";

class Dovecot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    why_.clear();
    server_ = dovecot_server::start(&why_);
    if (!server_) return;
    mail_ = std::make_unique<temp_dir>();
    const std::string writer = std::string("python3 '") + KALDO_TOOL_SOURCE_DIR + "/imap_mail.py' '" +
                               server_->maildir() + "' ";
    // The same seed: INBOX and the subfolder hold the same e-mails.
    if (std::system((writer + "'" + mail_->path() + "/inbox.mbox'").c_str()) != 0 ||
        std::system((writer + "'" + mail_->path() + "/fleet.mbox' --folder '" + subfolder + "'").c_str()) != 0 ||
        !server_->hand_over_mail(&why_)) {
      why_ = "cannot write the test mail with python3 and tests/tool/imap_mail.py";
      server_.reset();
      return;
    }
    mail_->write("password", std::string(dovecot_server::password) + "\n");
    mail_->write("wrong", "not the password\n");
  }
  static void TearDownTestSuite() {
    server_.reset();
    mail_.reset();
  }
  void SetUp() override { KALDO_REQUIRE_PART(server_, "no Dovecot: " + why_); }

  static std::string url(bool tls, const std::string& host, const std::string& folder) {
    return std::string(tls ? "imaps" : "imap") + "://" + dovecot_server::user + "@" + host + ":" +
           std::to_string(tls ? server_->imaps_port() : server_->imap_port()) + "/" + folder;
  }
  static std::string password_file() { return mail_->path() + "/password"; }

  static inline std::unique_ptr<dovecot_server> server_;
  static inline std::unique_ptr<temp_dir> mail_;
  static inline std::string why_;
};

TEST_F(Dovecot, OutputsOfAFolderEqualThoseOfTheSameMbox) {
  const struct {
    const char* why;
    bool tracks;
    std::string url;
    std::string mbox;
    std::string name;  // how the folder's e-mails are named
  } cases[] = {
      {"convert: INBOX over plain IMAP", false, url(false, "127.0.0.1", "INBOX"), "inbox.mbox", "INBOX."},
      {"convert: a subfolder named in UTF-8, over IMAPS", false, url(true, "localhost", "Fleet.Eing%C3%A4nge"),
       "fleet.mbox", "Fleet_Eingänge."},
      {"tracks: INBOX over IMAPS", true, url(true, "localhost", "INBOX"), "inbox.mbox", "INBOX."},
      {"tracks: the subfolder as the server names it", true, url(false, "localhost", subfolder), "fleet.mbox",
       "Fleet_Eingänge."},
  };
  const std::set<std::string> before = names_under(server_->maildir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    temp_dir out;
    const std::string options = " --imap-password-file '" + password_file() + "' --imap-ca-file '" +
                                server_->ca_file() + "' ";
    const std::string mbox = "'" + mail_->path() + "/" + c.mbox + "'";
    if (c.tracks) {
      const run_result from_mbox = run_kaldo("tracks -q -o '" + out.path() + "/mbox.csv' " + mbox);
      const run_result from_imap = run_kaldo("tracks -q -o '" + out.path() + "/imap.csv'" + options + "'" + c.url + "'");
      // Some generated payloads fail to decode, on purpose: 1 either way.
      EXPECT_EQ(from_imap.status, from_mbox.status) << from_imap.err;
      // Every point's last column, its source, names the e-mail.
      const auto without_sources = [](const std::string& csv, const std::string& name) {
        std::string kept;
        std::istringstream lines(csv);
        std::string line;
        for (bool header = true; std::getline(lines, line); header = false) {
          const std::size_t cut = line.rfind(',');
          if (!header && !name.empty()) {
            EXPECT_TRUE(line.substr(cut + 1).starts_with(name)) << line;
          }
          kept += line.substr(0, cut) + "\n";
        }
        return kept;
      };
      const std::string points = without_sources(read_file(out.path() + "/mbox.csv"), "");
      EXPECT_GT(std::count(points.begin(), points.end(), '\n'), 20) << from_mbox.err;
      EXPECT_EQ(first_difference(without_sources(read_file(out.path() + "/imap.csv"), c.name), points), "");
      continue;
    }
    const run_result from_mbox =
        run_kaldo("convert -q --format 7 -o '" + out.path() + "/mbox' --report '" + out.path() + "/mbox.json' " + mbox);
    const run_result from_imap = run_kaldo("convert -q --format 7 -o '" + out.path() + "/imap' --report '" +
                                           out.path() + "/imap.json'" + options + "'" + c.url + "'");
    // Some generated payloads fail to convert, on purpose: 1 either way.
    EXPECT_EQ(from_imap.status, from_mbox.status) << from_imap.err;
    const auto mbox_report = nlohmann::json::parse(read_file(out.path() + "/mbox.json"));
    const auto imap_report = nlohmann::json::parse(read_file(out.path() + "/imap.json"));
    ASSERT_EQ(imap_report["messages"].size(), mbox_report["messages"].size());
    ASSERT_GT(imap_report["messages"].size(), 50u);
    EXPECT_EQ(imap_report["skipped"], mbox_report["skipped"]);
    for (std::size_t i = 0; i < imap_report["messages"].size(); ++i) {
      const auto& from = imap_report["messages"][i];
      const auto& expected = mbox_report["messages"][i];
      SCOPED_TRACE("message " + std::to_string(i + 1) + " " + from.dump());
      EXPECT_EQ(from["status"], expected["status"]);
      EXPECT_EQ(from["modem_id"], expected["modem_id"]);
      EXPECT_EQ(from["error"], expected["error"]);
      EXPECT_EQ(from["part"], expected["part"]);
      EXPECT_TRUE(from["source"].get<std::string>().starts_with(c.name));
      if (!from["output"].is_null()) {
        EXPECT_EQ(read_file(from["output"].get<std::string>()), read_file(expected["output"].get<std::string>()));
      }
    }
  }
  EXPECT_EQ(names_under(server_->maildir()), before) << "reading changed the folders' flags";
}

// Listens on 127.0.0.1 and never answers: the kernel completes the
// connection, nobody sends a greeting.
class silent_server {
 public:
  silent_server() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 4);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~silent_server() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

TEST_F(Dovecot, RefusesWhatItCannotTrustAndSaysWhy) {
  silent_server silent;
  const std::string password = "--imap-password-file '" + password_file() + "' ";
  const std::string ca = "--imap-ca-file '" + server_->ca_file() + "' ";
  const struct {
    const char* why;
    std::string arguments;
    std::string environment;
    int status;
    std::string said;  // in stderr
  } cases[] = {
      {"imaps with the test's CA file", password + ca + url(true, "localhost", "INBOX"), "", 1, "INBOX."},
      {"the password from the environment", url(false, "127.0.0.1", "INBOX"),
       "KALDO_IMAP_PASSWORD='" + std::string(dovecot_server::password) + "'", 1, "INBOX."},
      {"imaps without the CA file: the test CA is in no system store", password + url(true, "localhost", "INBOX"),
       "", 2, "certificate is refused"},
      {"imaps to a name the certificate does not hold", password + ca + url(true, "127.0.0.1", "INBOX"), "", 2,
       "certificate is refused"},
      {"a CA file that is not there", password + "--imap-ca-file /nonexistent.pem " + url(true, "localhost", "INBOX"),
       "", 2, "CA file"},
      {"a wrong password", "--imap-password-file '" + mail_->path() + "/wrong' " + url(false, "127.0.0.1", "INBOX"),
       "", 2, "login of fleet"},
      {"no password at all", url(false, "127.0.0.1", "INBOX"), "", 2, "needs a password"},
      {"a password in the URL", "imap://fleet:hunter2@127.0.0.1:" + std::to_string(server_->imap_port()) + "/INBOX",
       "", 2, "must not hold a password"},
      {"a folder the server does not have", password + url(false, "127.0.0.1", "Nowhere"), "", 2, "no folder Nowhere"},
      {"a server that never answers", password + "--imap-timeout 2 imap://fleet@127.0.0.1:" +
                                          std::to_string(silent.port()) + "/INBOX",
       "", 2, "no answer within 2 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    temp_dir out;
    const run_result result = run_kaldo("convert --format 7 -o '" + out.path() + "/out' " + c.arguments, c.environment);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("hunter2"), std::string::npos) << result.err;
    EXPECT_LT(result.seconds, 15) << "a refusal must come within seconds";
  }
}

TEST_F(Dovecot, StartTlsIsCheckedLikeImaps) {
  const struct {
    const char* why;
    std::string host;
    bool plain_on_loopback;
    bool with_ca;
    bool opens;
  } cases[] = {
      {"plain on loopback", "127.0.0.1", true, false, true},
      {"STARTTLS with the CA file", "localhost", false, true, true},
      {"STARTTLS without it", "localhost", false, false, false},
      {"STARTTLS to a name the certificate does not hold", "127.0.0.1", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    imap_endpoint endpoint{false, c.host, static_cast<std::uint16_t>(server_->imap_port()), dovecot_server::user};
    imap_security security;
    security.password = dovecot_server::password;
    security.ca_file = c.with_ca ? server_->ca_file() : "";
    security.timeout = std::chrono::seconds(5);
    security.plain_on_loopback = c.plain_on_loopback;
    std::string error;
    std::unique_ptr<imap_client> client = imap_client::open(endpoint, security, &error);
    EXPECT_EQ(client != nullptr, c.opens) << error;
    if (!client) continue;
    std::uint32_t uidvalidity = 0;
    std::vector<std::uint32_t> uids;
    ASSERT_TRUE(client->examine("INBOX", &uidvalidity, &error) && client->uids(1, uids, &error)) << error;
    EXPECT_GT(uids.size(), 50u);
    // Batches that skip UIDs fetch just those, in UID order.
    std::vector<std::uint32_t> fetched;
    ASSERT_TRUE(client->fetch({uids[5], uids[0], uids[1], uids[2]},
                              [&](std::uint32_t uid, std::string_view bytes) {
                                fetched.push_back(uid);
                                EXPECT_NE(bytes.find("\r\n"), std::string_view::npos);
                              },
                              &error))
        << error;
    EXPECT_EQ(fetched, (std::vector<std::uint32_t>{uids[0], uids[1], uids[2], uids[5]}));
  }
}

}  // namespace
}  // namespace kaldo::tool::testing
