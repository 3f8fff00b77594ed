#include "support/https_server.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/temp_dir.h"

namespace vornelle::testing {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

// EC keys: quick to make, which keeps every test process's start-up short.
Key make_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "EVP_PKEY_Q_keygen");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "X509V3_EXT_conf_nid");
  check(X509_add_ext(cert, extension, -1) == 1, "X509_add_ext");
  X509_EXTENSION_free(extension);
}

// A certificate for `key`, signed by `issuer_key` as `issuer` (itself when
// `issuer` is null).
Cert make_certificate(EVP_PKEY* key, const char* common_name, bool authority, X509* issuer,
                      EVP_PKEY* issuer_key) {
  static std::atomic<long> serial{1};
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509* x = cert.get();
  check(X509_set_version(x, 2) == 1, "X509_set_version");
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial.fetch_add(1));
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  check(X509_set_pubkey(x, key) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Vornelle tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : x;
  check(X509_set_issuer_name(x, X509_get_subject_name(signer)) == 1, "X509_set_issuer_name");
  add_extension(x, signer, NID_subject_key_identifier, "hash");
  add_extension(x, signer, NID_authority_key_identifier, "keyid:always");
  if (authority) {
    add_extension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(x, signer, NID_key_usage, "critical,digitalSignature");
    add_extension(x, signer, NID_ext_key_usage, "serverAuth");
    add_extension(x, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  check(X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

// The process's test authority and the two server identities, made once.
struct Certificates {
  Key ca_key = make_key();
  Cert ca_cert = make_certificate(ca_key.get(), "Vornelle test CA", true, nullptr, nullptr);
  Key server_key = make_key();
  Cert server_cert =
      make_certificate(server_key.get(), "127.0.0.1", false, ca_cert.get(), ca_key.get());
  Key untrusted_key = make_key();
  Cert untrusted_cert = make_certificate(untrusted_key.get(), "127.0.0.1", false, nullptr, nullptr);
  TempDir folder;
  std::filesystem::path ca_file = folder / "test-ca.pem";

  Certificates() {
    BIO* out = BIO_new_file(ca_file.c_str(), "w");
    check(out != nullptr, "BIO_new_file");
    const bool written = PEM_write_bio_X509(out, ca_cert.get()) == 1;
    BIO_free(out);
    check(written, "PEM_write_bio_X509");
  }
};

Certificates& certificates() {
  static Certificates instance;
  return instance;
}

// A thread per connection, so that stalled requests never hold up others;
// shutdown() waits for the running ones.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> task) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++running_;
    }
    std::thread([this, task = std::move(task)]() mutable {
      task();
      // Nothing of the connection may outlive shutdown().
      task = nullptr;
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
      idle_.notify_all();
    }).detach();
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

// Sends `body` in pieces through a content provider, which httplib never
// compresses (a plain body of a text type would be, for clients that accept
// compression).
void set_exact_body(httplib::Response& res, std::shared_ptr<const std::string> body,
                    const std::string& content_type) {
  if (body->empty()) {
    res.set_content("", content_type);
    return;
  }
  res.set_content_provider(body->size(), content_type,
                           [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(body->data() + offset,
                                               std::min<std::size_t>(length, 65536));
                           });
}

}  // namespace

std::string gzip_compress(const std::string& data) {
  std::string output;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_raw(writer);
  archive_write_set_bytes_per_block(writer, 0);
  archive_write_set_bytes_in_last_block(writer, 1);
  archive_write_open(
      writer, &output, nullptr,
      [](archive*, void* target, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(target)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "data");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
  const bool ok = archive_write_header(writer, entry) == ARCHIVE_OK &&
                  archive_write_data(writer, data.data(), data.size()) ==
                      static_cast<la_ssize_t>(data.size()) &&
                  archive_write_close(writer) == ARCHIVE_OK;
  archive_entry_free(entry);
  archive_write_free(writer);
  if (!ok) throw std::runtime_error("gzip_compress failed");
  return output;
}

HttpsServer::HttpsServer(Certificate certificate) {
  Certificates& certs = certificates();
  if (certificate == Certificate::kTrusted) {
    static std::once_flag trust_once;
    std::call_once(trust_once, [&] { ::setenv("SSL_CERT_FILE", certs.ca_file.c_str(), 1); });
    server_ = std::make_unique<httplib::SSLServer>(certs.server_cert.get(), certs.server_key.get());
  } else {
    server_ =
        std::make_unique<httplib::SSLServer>(certs.untrusted_cert.get(), certs.untrusted_key.get());
  }
  if (!server_->is_valid()) throw std::runtime_error("cannot set up the test HTTPS server");
  server_->new_task_queue = [] { return new ThreadPerConnection(); };
  // One request per connection: a body without a usable length then ends
  // where the connection does, and no connection outlives its request.
  server_->set_keep_alive_max_count(1);
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    httplib::Server::Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++requests_[req.path];
      const auto it = handlers_.find(req.path);
      if (it != handlers_.end()) handler = it->second;
    }
    if (handler) {
      handler(req, res);
    } else {
      res.status = 404;
      res.set_content("not found", "text/plain");
    }
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsServer::~HttpsServer() {
  release_stalls();
  server_->stop();
  if (listener_.joinable()) listener_.join();
}

const std::filesystem::path& HttpsServer::ca_file() { return certificates().ca_file; }

std::string HttpsServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string HttpsServer::url(const std::string& path) const { return base_url() + path; }

void HttpsServer::handle(const std::string& path, httplib::Server::Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[path] = std::move(handler);
}

void HttpsServer::serve(const std::string& path, std::string body, std::string content_type,
                        int status) {
  auto shared = std::make_shared<const std::string>(std::move(body));
  handle(path, [shared, content_type, status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    set_exact_body(res, shared, content_type);
  });
}

void HttpsServer::serve_json(const std::string& path, const Json& document) {
  serve(path, document.dump(2), "application/json");
}

void HttpsServer::serve_json_text(const std::string& path, std::string text) {
  serve(path, std::move(text), "application/json");
}

void HttpsServer::serve_status(const std::string& path, int status) {
  serve(path, "status " + std::to_string(status), "text/plain", status);
}

void HttpsServer::serve_file(const std::string& path, std::filesystem::path file) {
  handle(path, [file](const httplib::Request&, httplib::Response& res) {
    auto input = std::make_shared<std::ifstream>(file, std::ios::binary);
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (!*input || error) {
      res.status = 500;
      res.set_content("cannot read " + file.string(), "text/plain");
      return;
    }
    res.set_content_provider(
        size, "application/octet-stream",
        [input](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          char buffer[65536];
          input->clear();
          input->seekg(static_cast<std::streamoff>(offset));
          input->read(buffer, static_cast<std::streamsize>(std::min(length, sizeof buffer)));
          const std::streamsize got = input->gcount();
          return got > 0 && sink.write(buffer, static_cast<std::size_t>(got));
        });
  });
}

void HttpsServer::serve_without_length(const std::string& path, std::string body) {
  serve_content_length(path, std::move(body), "");
}

void HttpsServer::serve_content_length(const std::string& path, std::string body,
                                       std::string content_length) {
  auto shared = std::make_shared<const std::string>(std::move(body));
  handle(path, [shared, content_length](const httplib::Request&, httplib::Response& res) {
    if (!content_length.empty()) res.set_header("Content-Length", content_length);
    res.set_content_provider(
        "application/octet-stream", [shared](std::size_t offset, httplib::DataSink& sink) {
          if (offset < shared->size()) {
            return sink.write(shared->data() + offset, shared->size() - offset);
          }
          sink.done();
          return true;
        });
  });
}

void HttpsServer::serve_cut_short(const std::string& path, std::string sent,
                                  std::size_t announced) {
  auto shared = std::make_shared<const std::string>(std::move(sent));
  handle(path, [shared, announced](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(announced, "application/octet-stream",
                             [shared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // Returning false makes the server drop the connection.
                               if (offset >= shared->size()) return false;
                               return sink.write(shared->data() + offset, shared->size() - offset);
                             });
  });
}

void HttpsServer::serve_gzip(const std::string& path, const std::string& decoded) {
  auto encoded = std::make_shared<const std::string>(gzip_compress(decoded));
  handle(path, [encoded](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    set_exact_body(res, encoded, "application/octet-stream");
  });
}

void HttpsServer::serve_redirect(const std::string& path, std::string location, int status) {
  handle(path, [location, status](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(location, status);
  });
}

void HttpsServer::serve_stall_before_headers(const std::string& path) {
  handle(path, [this](const httplib::Request&, httplib::Response& res) {
    wait_for_release();
    res.status = 503;
  });
}

void HttpsServer::serve_stall_in_body(const std::string& path, std::string sent,
                                      std::size_t announced) {
  auto shared = std::make_shared<const std::string>(std::move(sent));
  handle(path, [this, shared, announced](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        announced, "application/octet-stream",
        [this, shared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset < shared->size()) {
            return sink.write(shared->data() + offset, shared->size() - offset);
          }
          wait_for_release();
          return false;
        });
  });
}

int HttpsServer::requests(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = requests_.find(path);
  return it == requests_.end() ? 0 : it->second;
}

void HttpsServer::release_stalls() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
}

void HttpsServer::wait_for_release() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Bounded, so that a forgotten stall cannot hang a test run.
  released_cv_.wait_for(lock, std::chrono::seconds(120), [this] { return released_; });
}

}  // namespace vornelle::testing
