#include "core/feedback/feedback_log_archive.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "core/shared/log/logger.h"
#include "test_support/log_capture.h"
#include "test_support/scoped_environment_variable.h"
#include "test_support/temp_folder.h"
#include "platform/host/clock_for_tests.h"

namespace quillmere::core::feedback {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ArchivedEntry {
  std::string name;
  std::string content;
  std::uint16_t compression = 0;
  std::uint32_t mode = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
};

// Reads the archive back as any zip reader would, with the DOS fields taken from the central
// directory itself.
std::vector<ArchivedEntry> read_archive(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  EXPECT_NE(archive, nullptr) << zip_error_strerror(&error);
  std::vector<ArchivedEntry> entries;
  if (archive == nullptr) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    ArchivedEntry entry{stat.name, std::string(stat.size, '\0'), stat.comp_method};
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    zip_fread(file, entry.content.data(), stat.size);
    zip_fclose(file);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes);
    entry.mode = attributes >> 16;
    entries.push_back(std::move(entry));
  }
  zip_close(archive);
  // The central directory's time and date of each entry, as written.
  const auto end = bytes.rfind(std::string("PK\x05\x06", 4));
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1])
                                                                                  << 8);
  };
  auto u32 = [&](std::size_t at) { return std::uint32_t{u16(at)} | std::uint32_t{u16(at + 2)} << 16; };
  std::size_t at = u32(end + 16);
  for (auto& entry : entries) {
    entry.dos_time = u16(at + 12);
    entry.dos_date = u16(at + 14);
    at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32);
  }
  return entries;
}

std::vector<std::string> names_of(const std::vector<ArchivedEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  return names;
}

class FeedbackLogArchiveTest : public ::testing::Test {
 protected:
  test_support::TempFolder logs{"feedback-logs"};
  FeedbackLogRedaction redaction{{"/home/alice", "/data/users/alice"}, "alice"};
  // Only the logs' ages against each other decide what goes in: any fixed moment does.
  const fs::file_time_type now = fs::file_time_type::clock::from_sys(
      std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}});

  fs::path log_file(std::string_view name, std::string_view content, std::chrono::seconds age) {
    const auto path = logs.write(name, content);
    fs::last_write_time(path, now - age);
    return path;
  }
};

TEST_F(FeedbackLogArchiveTest, TheThreeNewestLogsGoInNewestFirstAsRealDeflatedEntries) {
  log_file("Quillmere.log", "current line\n", 0s);
  log_file("a.log", "tied older\n", 10s);
  log_file("b.LOG", "tied newer name\n", 10s);  // same time: the later name in byte order first
  log_file("old.log", "too old\n", 20s);
  log_file("older.log", "too old\n", 30s);
  log_file("Quillmere.log.1", "not a log by its extension\n", 0s);
  log_file("log", "no extension\n", 0s);
  fs::create_directory(logs.path() / "folder.log");
  test_support::TempFolder outside{"feedback-outside"};
  fs::create_symlink(outside.write("secret.txt", "secret\n"), logs.path() / "link.log");
  fs::last_write_time(logs.path() / "folder.log", now + 10s);

  const auto archive = build_feedback_log_archive(logs.path(), redaction);
  ASSERT_TRUE(archive && *archive);
  EXPECT_EQ((*archive)->file_count, 3u);
  const auto entries = read_archive((*archive)->bytes);
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{"Quillmere.log", "b.LOG", "a.log"}));
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.compression, ZIP_CM_DEFLATE) << entry.name;
    EXPECT_EQ(entry.mode, 0100644u) << entry.name;
    EXPECT_EQ(entry.dos_time, 0x0000) << entry.name;
    EXPECT_EQ(entry.dos_date, 0x0021) << entry.name;
  }
  EXPECT_EQ(entries[0].content, "current line\n");
}

TEST_F(FeedbackLogArchiveTest, NoRawHomePathOrUserNameIsLeftInTheArchive) {
  const std::string lines =
      "scan_started path=/home/alice/Downloads\n"
      "cleanup path=/data/users/alice/.cache/npm\n"
      "other user path=/home/alicex/file and /srv/alice/share and C:\\Users\\alice\\Desktop\n"
      "alice appears in prose and in alice.txt\n";
  log_file("Quillmere.log", lines, 0s);

  const auto archive = build_feedback_log_archive(logs.path(), redaction);
  ASSERT_TRUE(archive && *archive);
  const auto entries = read_archive((*archive)->bytes);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].content,
            "scan_started path=~/Downloads\n"
            "cleanup path=~/.cache/npm\n"
            "other user path=/home/alicex/file and /srv/<user>/share and C:\\Users\\<user>\\Desktop\n"
            "<user> appears in prose and in <user>.txt\n");
  // No home folder and no path component with the user's name is left.
  for (const auto& entry : entries) {
    for (const auto& home : redaction.home_folders)
      EXPECT_EQ(entry.content.find(home + "/"), std::string::npos) << home;
    EXPECT_EQ(entry.content.find("/alice/"), std::string::npos);
    EXPECT_EQ(entry.content.find("\\alice\\"), std::string::npos);
  }
}

TEST_F(FeedbackLogArchiveTest, AnUnreadableSelectedFileIsSkippedAndNotReplacedByTheFourth) {
  // Root reads any mode; a file past the read bound (sparse, so cheap) is what fails to read here.
  const auto newest = log_file("newest.log", "", 0s);
  fs::resize_file(newest, 32ull * 1024 * 1024 + 1);
  fs::last_write_time(newest, now);
  log_file("second.log", "", 10s);  // an empty log counts
  log_file("third.log", "t\n", 20s);
  log_file("fourth.log", "f\n", 30s);

  test_support::LogCapture capture;
  const auto archive = build_feedback_log_archive(logs.path(), redaction);
  ASSERT_TRUE(archive && *archive);
  EXPECT_EQ((*archive)->file_count, 2u);
  const auto entries = read_archive((*archive)->bytes);
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{"second.log", "third.log"}));
  EXPECT_EQ(entries[0].content, "");
  EXPECT_EQ(capture.events("feedback_log_file_skipped"),
            std::vector<std::string>{
                "feedback_log_file_skipped reason=read_failed error=the file is larger than 33554432 bytes"});
}

TEST_F(FeedbackLogArchiveTest, WhenNoSelectedFileCanBeReadThereIsNothingToArchive) {
  for (const auto* name : {"a.log", "b.log", "c.log"}) {
    const auto path = log_file(name, "", 0s);
    fs::resize_file(path, 32ull * 1024 * 1024 + 1);
  }
  test_support::LogCapture capture;
  EXPECT_EQ(build_feedback_log_archive(logs.path(), redaction), std::nullopt);
  EXPECT_EQ(capture.events("feedback_log_file_skipped").size(), 3u);
}

TEST_F(FeedbackLogArchiveTest, NothingToArchiveAndAMissingFolderAreToldApart) {
  EXPECT_EQ(build_feedback_log_archive(logs.path(), redaction), std::nullopt);
  log_file("notes.txt", "x", 0s);
  test_support::LogCapture capture;
  EXPECT_EQ(build_feedback_log_archive(logs.path(), redaction), std::nullopt);
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_EQ(build_feedback_log_archive(logs.path() / "missing", redaction).error(), FeedbackFailure::LogArchiveFailed);
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = std::min(text.find('\n', start), text.size());
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST_F(FeedbackLogArchiveTest, SecretsAndTheAccountNameAreRedactedAndOrdinaryTextIsKept) {
  // Each case is one log line as a log may hold it (a key block spans lines), and what the archive
  // must carry instead.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"request header Authorization: Bearer eyJhbGciOi.J9x-_y", "request header Authorization: <redacted>"},
      {"sent bearer sk-live-4f8a9b0c1d2e to the service", "sent bearer <redacted> to the service"},
      {"proxy Authorization=Basic YWxpY2U6aHVudGVyMg==", "proxy Authorization=<redacted>"},
      {"x-api-key: 0123456789abcdef done", "x-api-key: <redacted> done"},
      {R"(settings {"apiKey":"sk-abc\"def","model":"m"})", R"(settings {"apiKey":"<redacted>","model":"m"})"},
      {"GET /v1?access_token=abc123&page=2 done", "GET /v1?access_token=<redacted> done"},
      {"db password=hunter2 retry=1", "db password=<redacted> retry=1"},
      {"DB_PASSWD = 'two words' end", "DB_PASSWD = '<redacted>' end"},
      {"client_secret=s3cr3t;next", "client_secret=<redacted>"},
      {"access_key=AKIA0123456789 region=x", "access_key=<redacted> region=x"},
      {"proxy http://proxyuser:pa%40ss@proxy.example:3128/ failed",
       "proxy http://<redacted>@proxy.example:3128/ failed"},
      {"clone https://ghp_token123@git.example/repo.git", "clone https://<redacted>@git.example/repo.git"},
      {"mail alice@example.org as Alice, host alice-laptop", "mail <user>@example.org as <user>, host <user>-laptop"},
      // A whole cookie header, also what follows its first ';'.
      {"request Cookie: theme=dark; sessionid=c00k1e5ecret", "request Cookie: <redacted>"},
      {"Set-Cookie: sid=setc00kie; Path=/; HttpOnly", "Set-Cookie: <redacted>"},
      // Secret names inside a longer key.
      {"spawn PGPASSWORD=pgs3cret psql -h db", "spawn PGPASSWORD=<redacted> psql -h db"},
      {"spawn SSHPASS=sshs3cret sshpass -e ssh host", "spawn SSHPASS=<redacted> sshpass -e ssh host"},
      {"restored session=5e55ion0value ok", "restored session=<redacted> ok"},
      {"GET /obj?X-Amz-Expires=300&X-Amz-Signature=fe5f80f77d5fa3beca038a24 200",
       "GET /obj?X-Amz-Expires=300&X-Amz-Signature=<redacted> 200"},
      {"upload X-Amz-Credential=AKIDEXAMPLE/20240101/s3 ok", "upload X-Amz-Credential=<redacted> ok"},
      // A value on the next line, as output captured whole may hold it.
      {"prompt Password:\nhunter2\nnext line", "prompt Password:\n<redacted>\nnext line"},
      // A value runs to white space, past commas.
      {"login password=hunter2,TAILSECRET user=x", "login password=<redacted> user=x"},
      // Tokens known by their shape, without any key.
      {"loaded sk-proj-a1B2c3D4e5F6g7H8i9J0 for the assistant", "loaded <redacted> for the assistant"},
      {"callback eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2lnbmF0dXJl received", "callback <redacted> received"},
      {"push with ghp_0123456789abcdefghijABCDEFGHIJ012345 failed", "push with <redacted> failed"},
      {"push with github_pat_11ABCDEFG0123456789_abcdefghijklmnop failed", "push with <redacted> failed"},
      {"posted with xoxb-123456789012-abcdefABCDEF", "posted with <redacted>"},
      {"aws AKIAIOSFODNN7EXAMPLE denied", "aws <redacted> denied"},
      // Private keys, as lines and escaped into one line; a certificate is public.
      {"loaded -----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA0pem\nb0dyL1ne2\n-----END RSA PRIVATE KEY----- done",
       "loaded <redacted> done"},
      {R"(key_loaded value=-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA\n-----END OPENSSH PRIVATE KEY----- next=1)",
       "key_loaded value=<redacted> next=1"},
      {"trust -----BEGIN CERTIFICATE-----\nMIIBcert\n-----END CERTIFICATE-----",
       "trust -----BEGIN CERTIFICATE-----\nMIIBcert\n-----END CERTIFICATE-----"},
      // Keys and separators encoded into an address or a form, and JSON quoted twice over.
      {"callback state=%7B%22password%22%3A%22hunter2enc%22%7D done",
       "callback state=%7B%22password%22%3A%22<redacted>%22%7D done"},
      {"form body=user%3Dbob%26password%3Dhunter2form%26remember%3D1 sent",
       "form body=user%3Dbob%26password%3D<redacted> sent"},
      {R"(request body="{\"payload\":\"{\\\"password\\\":\\\"hunter2dbl\\\",\\\"user\\\":\\\"bob\\\"}\"}")",
       R"(request body="{\"payload\":\"{\\\"password\\\":\\\"<redacted>\\\",\\\"user\\\":\\\"bob\\\"}\"}")"},
      // A signed address: its signature is hidden by the look of the value, whatever the key says.
      {"GET https://acct.blob.example.net/c/b.bin?sv=2022-11-02&se=2026-01-01&sp=r&sig=Zb8yqW3rT5vX9mK1nP4sL7dF0gH%3D "
       "403",
       "GET https://acct.blob.example.net/c/b.bin?sv=2022-11-02&se=2026-01-01&sp=r&sig=<redacted> 403"},
      {"notify https://hooks.slack.com/services/T0ABCDEF1/B0ABCDEF2/AbCdEfGhIjKlMnOpQrStUvWx failed",
       "notify https://hooks.slack.com/services/<redacted> failed"},
      // Tokens of payment, package and model services, with or without a key.
      {"charge with sk_live_51HxYzAbCdEfGhIjKlMnOpQr failed", "charge with <redacted> failed"},
      {"publish npm_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789 ok", "publish <redacted> ok"},
      {"download with hf_AbCdEfGhIjKlMnOpQrStUvWxYz01234567 denied", "download with <redacted> denied"},
      {"env HF_TOKEN=hf_ZyXwVuTsRqPoNmLkJiHgFeDcBa76543210", "env HF_TOKEN=<redacted>"},
      {"upload pypi-AgEIcHlwaS5vcmcCJGE2NzQ1YjYxLWRkZjctNDk0 done", "upload <redacted> done"},
      // Passwords given to command lines and kept in a login file.
      {"spawn mysql -u bob -pMyS3cret db", "spawn mysql -u bob -p<redacted> db"},
      {"spawn /usr/bin/mysqldump -pDumpS3cret --all-databases",
       "spawn /usr/bin/mysqldump -p<redacted> --all-databases"},
      {"run curl -u alice2:pa55word https://api.example/x", "run curl -u alice2:<redacted> https://api.example/x"},
      {"run curl --user 'carol:c4rolpw' https://api.example/x",
       "run curl --user 'carol:<redacted>' https://api.example/x"},
      {"machine api.example login bob password n3trcpass", "machine api.example login bob password <redacted>"},
      {"machine git.example\n  login bob\n  password n3trcline",
       "machine git.example\n  login bob\n  password <redacted>"},
      // A key file of the PuTTY kind.
      {"PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: eddsa-key\nPublic-Lines: 1\nAAAAC3NzaC1lZDI1\n"
       "Private-Lines: 1\nAAAAIPr1v4t3B10b\nPrivate-MAC: 8f3a9c1d2e",
       "<redacted>"},
      // Keys and tokens of further services, also written in base64 or cut by a line wrap.
      {"loaded AGE-SECRET-KEY-1QYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQSZQGPQYQS2X7ECDQ for backups",
       "loaded <redacted> for backups"},
      {"proxy header Basic Ym9iOmh1bnRlcjJiYXNpYw== sent; Basic auth enabled",
       "proxy header Basic <redacted> sent; Basic auth enabled"},
      {"kubeconfig client-key-data: LS0tLS1CRUdJTiBSU0EgUFJJVkFURSBLRVktLS0tLQpNSUlFb3dJQkFBS0NBUUVBMHBlbWtleWRh\n"
       "dGEKLS0tLS1FTkQgUlNBIFBSSVZBVEUgS0VZLS0tLS0K",
       "kubeconfig client-key-data: <redacted>"},
      {"kubeconfig certificate-authority-data: "
       "LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCk1JSUJjZXJ0Ci0tLS0tRU5EIENFUlRJRklDQVRFLS0tLS0K",
       "kubeconfig certificate-authority-data: "
       "LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCk1JSUJjZXJ0Ci0tLS0tRU5EIENFUlRJRklDQVRFLS0tLS0K"},
      {"push with ghp_0123456789abcd\nefghijABCDEFGHIJ012345 failed", "push with <redacted> failed"},
      {"charge with sk_live_51HxYzAb\nCdEfGhIjKlMnOpQr failed", "charge with <redacted> failed"},
      {"callback eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx\nMjMifQ.c2lnbmF0dXJl received", "callback <redacted> received"},
      {"bot https://api.telegram.org/bot123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw/sendMessage 401",
       "bot https://api.telegram.org/bot<redacted>/sendMessage 401"},
      {"mail with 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 failed",
       "mail with <redacted> failed"},
      {"gcloud ya29.a0AfH6SMBx3kLq9Zr_7T-abcdefghijklmnopqrstuvwxyz0123 expired", "gcloud <redacted> expired"},
      // Passwords of further command lines and login files.
      {"run docker login -u bob -p d0ckerS3cret registry.example",
       "run docker login -u bob -p <redacted> registry.example"},
      {"spawn sshpass -p 'sshp4ss w0rd' ssh bob@host", "spawn sshpass -p '<redacted>' ssh bob@host"},
      {"spawn sshpass -psshp4ssjoined ssh host", "spawn sshpass -p<redacted> ssh host"},
      {"pgpass db.example.org:5432:appdb:bob:pgp4ssline", "pgpass db.example.org:5432:appdb:bob:<redacted>"},
      {"*:*:*:bob:pgp4ssany", "*:*:*:bob:<redacted>"},
      {"machine git.example\r\n  login bob\r\n  password n3trccrlf",
       "machine git.example\r\n  login bob\r\n  password <redacted>"},
      // What is said about a secret, not the secret.
      {"account password_changed_at=2026-01-02T10:11:12Z locked=false",
       "account password_changed_at=2026-01-02T10:11:12Z locked=false"},
      {"login failed: Invalid password: account locked", "login failed: Invalid password: account locked"},
      {"session: started for the scan", "session: started for the scan"},
      {"Changed the password:\nAll sessions of the account were signed out",
       "Changed the password:\nAll sessions of the account were signed out"},
      // The program's own fields that only look like secrets' names, and other ordinary text.
      {"windows_uninstall_registration_rejected registry_key={8A69D345-D564-463C-AFF1-A69D9E530F96} reason=x",
       "windows_uninstall_registration_rejected registry_key={8A69D345-D564-463C-AFF1-A69D9E530F96} reason=x"},
      {"settings_saved key=theme value=dark", "settings_saved key=theme value=dark"},
      {"shell pwd=/home/alice/projects/site exit=0", "shell pwd=~/projects/site exit=0"},
      {"heading compass=NNE bypass=on", "heading compass=NNE bypass=on"},
      {"update feed https://updates.example/feed.json?channel=stable&arch=x64&v=3",
       "update feed https://updates.example/feed.json?channel=stable&arch=x64&v=3"},
      {"names hf_hub_download npm_config_cache pypi-simple; mkdir -p /tmp/x; sort -u list",
       "names hf_hub_download npm_config_cache pypi-simple; mkdir -p /tmp/x; sort -u list"},
      {"the password was changed", "the password was changed"},
      // What names no secret and no account stays as it is.
      {"monkey=banana keyboard=us malice=none alice_2=x https://example.org/a@b entry_count=3",
       "monkey=banana keyboard=us malice=none alice_2=x https://example.org/a@b entry_count=3"},
      {"the passage of time; tokenizer started with 3 workers",
       "the passage of time; tokenizer started with 3 workers"},
      {"passage=3 tokenizer=bpe bypass_cache=false max_tokens=512 cookies=12 signatures=2",
       "passage=3 tokenizer=bpe bypass_cache=false max_tokens=512 cookies=12 signatures=2"},
      {"scan_started path=/var/lib/quillmere/cache/data.bin bytes=1073741824 ratio=0.25",
       "scan_started path=/var/lib/quillmere/cache/data.bin bytes=1073741824 ratio=0.25"},
      {"[2026-01-02][10:11:12][quillmere_lib::services::feedback][WARN] task-1234567890abcdefghij uses sk-learn",
       "[2026-01-02][10:11:12][quillmere_lib::services::feedback][WARN] task-1234567890abcdefghij uses sk-learn"},
  };
  std::string lines;
  std::string expected;
  for (const auto& [line, redacted] : cases) {
    lines += line + "\n";
    expected += redacted + "\n";
  }
  log_file("Quillmere.log", lines, 0s);
  // A key cut off before its END line is hidden to the end of the file.
  log_file("older.log", "before\nkey -----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIcut\nafter the cut\n", 10s);

  const auto archive = build_feedback_log_archive(logs.path(), redaction);
  ASSERT_TRUE(archive && *archive);
  const auto entries = read_archive((*archive)->bytes);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(lines_of(entries[0].content), lines_of(expected));
  EXPECT_EQ(entries[1].content, "before\nkey <redacted>");
  for (const auto* secret : {"eyJhbGciOi", "sk-live",     "YWxpY2U6",    "0123456789abcdef",
                             "sk-abc",     "abc123",      "hunter2",     "two words",
                             "s3cr3t",     "AKIA",        "proxyuser",   "pa%40ss",
                             "ghp_",       "c00k1e",      "pgs3cret",    "sshs3cret",
                             "5e55ion",    "fe5f80",      "AKIDEXAMPLE", "TAILSECRET",
                             "sk-proj",    "eyJzdWIi",    "github_pat",  "xoxb",
                             "MIIEow",     "b0dyL1ne",    "b3BlbnNzaA",  "PRIVATE KEY",
                             "hunter2enc", "hunter2form", "hunter2dbl",  "Zb8yqW3",
                             "AbCdEfGhIj", "sk_live",     "npm_AbC",     "hf_AbC",
                             "hf_ZyX",     "pypi-AgE",    "MyS3cret",    "DumpS3cret",
                             "pa55word",   "c4rolpw",     "n3trc",       "Pr1v4t3",
                             "8f3a9c",     "PuTTY",       "QYQSZQ",      "Ym9iOmh1",
                             "MHBlbWtl",   "efghijABC",   "CdEfGhIj",    "MjMifQ",
                             "AAHdqTc",    "ngeVfQ",      "a0AfH6",      "d0ckerS3",
                             "sshp4ss",    "pgp4ss",      "n3trccrlf"}) {
    EXPECT_EQ(entries[0].content.find(secret), std::string::npos) << secret;
  }
}

// Lines as the program's own logger writes them: line breaks of a value written "\n", JSON quoted
// into one field with its quotes escaped. Each case is an event and its fields, and the message
// the archive must carry instead.
TEST_F(FeedbackLogArchiveTest, SecretsInLinesTheLoggerWroteAreRedactedAndCountsAreKept) {
  namespace log = shared::log;
  struct Case {
    std::string_view event;
    std::vector<std::pair<std::string_view, std::string>> fields;
    std::string archived;
  };
  const std::vector<Case>
      cases =
          {// Chat-service tokens of every kind, the browser-cookie one address-encoded.
           {"notify_failed",
            {{"error", "invalid_auth for xoxc-1234567890-0987654321-abcdef"}},
            "notify_failed error=invalid_auth for <redacted>"},
           {"notify_failed",
            {{"error", "rejected xoxd-AbC123%2FdEf456%2Bghi789%3D%3D done"}},
            "notify_failed error=rejected <redacted> done"},
           // Code-host tokens: a personal one, a newer dotted one, a deploy one, one of a kind not listed.
           {"clone_failed",
            {{"error", "remote: HTTP Basic: Access denied for glpat-AbCdEfGh1234567890ab"}},
            "clone_failed error=remote: HTTP Basic: Access denied for <redacted>"},
           {"clone_failed",
            {{"remote", "glpat-Zx81AbCdEfGh1234567890ab.01.0w1xyz7q8."}},
            "clone_failed remote=<redacted>."},
           {"clone_failed",
            {{"remote", "gldt-QwErTy1234567890uiop"}, {"depth", "1"}},
            "clone_failed remote=<redacted> depth=1"},
           {"clone_failed", {{"remote", "glnew-QwErTy1234567890uiopAS"}}, "clone_failed remote=<redacted>"},
           // A cloud API key.
           {"map_request_failed",
            {{"url", "https://maps.example/api?k=AIzaSyA1b2C3d4E5f6G7h8I9j0KlMnOpQrStUv&z=3"}},
            "map_request_failed url=https://maps.example/api?k=<redacted>&z=3"},
           // JSON in a quoted field: the keys stand in escaped quotes, a value may hold an escaped quote.
           {"assistant_request_failed",
            {{"body", log::debug_quoted(R"({"password":"hunter2","model":"m"})")}},
            R"(assistant_request_failed body="{\"password\":\"<redacted>\",\"model\":\"m\"}")"},
           {"assistant_request_failed",
            {{"body", log::debug_quoted(R"({"apiKey" : "ab\"cd", "n":1})")}},
            R"(assistant_request_failed body="{\"apiKey\" : \"<redacted>\", \"n\":1}")"},
           // The value on the next line of captured output, written "\n".
           {"command_output",
            {{"output", "Enter password:\nhunter2 ok"}},
            R"(command_output output=Enter password:\n<redacted> ok)"},
           {"command_output",
            {{"output", "token =\n\n  t0k3nvalue"}},
            R"(command_output output=token =\n\n  <redacted>)"},
           // Hashes and assignments.
           {"config_read",
            {{"value", R"({:password => "hunter 2", :user => "bob"})"}},
            R"(config_read value={:password => "<redacted>", :user => "bob"})"},
           {"script_line", {{"text", "password := s3cret; go"}}, "script_line text=password := <redacted> go"},
           // Options of a command line.
           {"command_started",
            {{"args", "mysql --user bob --password hunter2 --host db"}},
            "command_started args=mysql --user bob --password <redacted> --host db"},
           {"command_started",
            {{"args", R"(cli login --token "abc 123" --api-key=k3y --verbose)"}},
            R"(command_started args=cli login --token "<redacted>" --api-key=<redacted> --verbose)"},
           // Secret words before the end of the key, and in the plural.
           {"environment",
            {{"line", "SECRET_KEY_BASE=9f8e7d6c5b4a RAILS_ENV=production"}},
            "environment line=SECRET_KEY_BASE=<redacted> RAILS_ENV=production"},
           {"environment",
            {{"api_keys", "k1,k2"}, {"session_tokens", "[a, b]"}},
            "environment api_keys=<redacted> session_tokens=<redacted>"},
           // Counts, sizes and flags stay, also after keys that speak about secrets; so do words that
           // only contain a secret word.
           {"scan_finished",
            {{"files", "120"},
             {"keyCount", "3"},
             {"tokenizer", "bpe"},
             {"token_count", "5"},
             {"max_tokens", "512"},
             {"api_keys", "3"},
             {"cookies_removed", "12"},
             {"password_changed", "true"},
             {"ratio", "-0.25"}},
            "scan_finished files=120 keyCount=3 tokenizer=bpe token_count=5 max_tokens=512 api_keys=3 "
            "cookies_removed=12 password_changed=true ratio=-0.25"},
           {"assistant_request", {{"body", log::debug_quoted(R"({"max_tokens":512,"stream":false})")}},
           R"(assistant_request body="{\"max_tokens\":512,\"stream\":false}")"},
      // A key left without a value at the end of a line does not take the next line's stamp.
      {"prompt_shown", {{"text", "Enter token:"}}, "prompt_shown text=Enter token:"},
      {"after_prompt", {}, "after_prompt"},
};
constexpr std::string_view kTarget = "quillmere_lib::services::feedback";
constexpr std::string_view kStamp = "[2026-09-25][02:37:03][quillmere_lib::services::feedback][INFO] ";
std::string expected;
{
  platform::host::testing::ClockForTests stamped;
  stamped.set_wall(std::chrono::sys_days{std::chrono::year{2026} / 9 / 25} + 2h + 37min + 3s);
  log::Logger logger({.folder = logs.path(), .standard_output = false, .clock = stamped.clock()});
  for (const auto& [event, fields, archived] : cases) {
    std::vector<log::Field> written;
    for (const auto& [key, value] : fields) written.emplace_back(key, value);
    logger.event(log::Level::Info, kTarget, event, written);
    expected += std::string(kStamp) + archived + "\n";
  }
}

const auto archive = build_feedback_log_archive(logs.path(), redaction);
ASSERT_TRUE(archive&&* archive);
const auto entries = read_archive((*archive)->bytes);
ASSERT_EQ(names_of(entries), std::vector<std::string>{"Quillmere.log"});
EXPECT_EQ(lines_of(entries[0].content), lines_of(expected));
}

// The program's own log as the program installs it: every value it is handed passes through the
// secret redaction before the file sees it; the program's own fields and names stay.
TEST(FeedbackLogRedactionTest, TheProgramsOwnLogNeverCarriesASecretItWasHanded) {
  namespace log = shared::log;
  test_support::TempFolder folder{"own-log"};
  platform::host::testing::ClockForTests clock;
  auto previous = base::log::set_sink(base::log::InstalledSink{});
  log::init({.folder = folder.path(), .standard_output = false, .clock = clock.clock(), .redact = redact_log_secrets});
  constexpr std::string_view kTarget = "quillmere_lib::services::assistant";
  base::log::warn(kTarget, "assistant_request_failed",
                  {{"operation_id", 42},
                   {"session_id", "3f9a0c41d2e87b65"},
                   {"token_count", 5},
                   {"error", "the service refused sk-proj-a1B2c3D4e5F6g7H8i9J0 (401)"},
                   {"endpoint", "https://bob:hunter2pw@proxy.example/v1"}});
  base::log::info(kTarget, "process_seen",
                  {{"command_line", "mysql -u bob -pMyS3cret db"},
                   {"environment", "PGPASSWORD=pgs3cret LANG=C.UTF-8"},
                   {"header", "Authorization: Bearer abc.def.ghi"}});
  base::log::write(base::log::Level::Warn, kTarget, "child said api_key=k3yv4lue");
  base::log::set_sink(std::move(previous));

  std::ifstream in(folder.path() / "Quillmere.log");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  for (const auto* secret : {"sk-proj", "hunter2pw", "MyS3cret", "pgs3cret", "abc.def", "k3yv4lue"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  for (const auto* kept :
       {"assistant_request_failed operation_id=42 session_id=3f9a0c41d2e87b65 token_count=5 error=the service "
        "refused <redacted> (401) endpoint=https://<redacted>@proxy.example/v1",
        "process_seen command_line=mysql -u bob -p<redacted> db environment=PGPASSWORD=<redacted> LANG=C.UTF-8 "
        "header=Authorization: <redacted>",
        "child said api_key=<redacted>"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept << " not in " << text;
  }
}

TEST(FeedbackLogRedactionTest, AHomeReachedThroughALinkIsReplacedBothWays) {
  test_support::TempFolder temp{"feedback-home"};
  fs::create_directories(temp.path() / "real" / "bob");
  fs::create_directory_symlink(temp.path() / "real" / "bob", temp.path() / "bob");
  const auto redaction = [&] {
    const test_support::ScopedEnvironmentVariable home("HOME", (temp.path() / "bob").c_str());
    const test_support::ScopedEnvironmentVariable user("USER", "bob");
    return feedback_log_redaction_from_process();
  }();

  const std::string text = "a=" + (temp.path() / "bob" / "x").string() +
                           " b=" + (fs::canonical(temp.path()) / "real" / "bob" / "y").string() + " c=/mnt/bob/z";
  EXPECT_EQ(redact_log_text(text, redaction), "a=~/x b=~/y c=/mnt/<user>/z");
}

}  // namespace
}  // namespace quillmere::core::feedback
