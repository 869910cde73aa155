#include "app/main_frame.h"

#include <thread>

#include "app/local_resources.h"
#include "calls/call_center.h"
#include "modules/secret_functions.h"
#include "platform/certutil.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/browser_trust.h"
#include "support/byte_buffer.h"
#include "support/per_user_files.h"
#include "support/settings.h"
#include "web/listener.h"
#include "web/request_gate.h"

namespace ostral {
namespace {

// The manifest's digests are made over the installation's certificate: the
// maker signs one manifest for every user of an installation, while each
// user of a read-only agent folder serves with a certificate of their own.
// Without an installation certificate the one in use stands for it.
std::optional<Sha256Digest> ManifestDigestPrefix(const std::filesystem::path &agentDir,
                                                 const HttpsListener &listener) {
  if (const auto installation = ByteBuffer::ReadFile(agentDir / kLeafCertificateFile))
    return installation->Sha256Of();
  return listener.CertificateDigest();
}

} // namespace

// The log comes first: everything after it, including a missing certificate
// or key, must be able to say what went wrong.
CMainFrame::CMainFrame(bool trayEnabled, Environment environment)
    : environment_(std::move(environment)), trayEnabled_(trayEnabled) {
  const AgentSettings settings = ReadSettings(environment_.agentDir);
  basePort_ = ListenPortOf(settings);
  log_ = std::make_unique<LogWriter>(environment_.logFolder, settings.installDir);
  log_->SetDayLimit(settings.logBytesPerDay);
  log_->EnsureFolder();
  log_->FindLogIndex();

  listener_ = std::make_unique<HttpsListener>(*log_);
  // A user of a system installation may still need a certificate of their own.
  const std::filesystem::path certificates = PrepareLocalResources(environment_.agentDir, *log_);
  listener_->Build(certificates);
  if (const auto digest = ManifestDigestPrefix(environment_.agentDir, *listener_))
    certDigest_.assign(digest->begin(), digest->end());
  else
    log_->LogError("設定 DLL 檔驗證金鑰失敗 !");

  // certutil runs take seconds; the listener never waits for them.
  if (!environment_.home.empty())
    browserTrust_ = std::jthread([this, certificates](std::stop_token stop) {
      if (const auto subject = LoadTrustSubject(certificates, basePort_))
        InstallBrowserTrust({environment_.home, *subject, CertutilRunner(stop), TrustLogTo(*log_)});
    });
}

int CMainFrame::OnCreate() {
  LogStartupIdentity();
  CallCenter::Options options;
  options.agentDir = environment_.agentDir;
  options.certDigest = certDigest_;
  options.serviceTimeoutMinutes = kServiceTimeoutMinutes;
  options.ticks = environment_.ticks;
  options.servicesPerOrigin = ReadSettings(environment_.agentDir).servicesPerOrigin;
  calls_ = std::make_unique<CallCenter>(*log_, std::move(options));

  if (auto *server = listener_->server()) {
    RegisterRoutes(*server, GateContext{*log_,
                                        [this](const CallParams &params, const std::string &origin) {
                                          return calls_->HandleCall(params, origin);
                                        },
                                        FunctionTakesSecret});
  }
  StartHttpsListener();

  dllCheckTimeoutMinutes_ = kServiceTimeoutMinutes;
  log_->LogDebugInt("設定元件 DLL 檢察 Timeout 時間(分鐘)", dllCheckTimeoutMinutes_);
  QObject::connect(&serviceTimer_, &QTimer::timeout, [this] { OnTimer(kServiceTimerId); });
  serviceTimer_.start(kServiceTimerPeriodMs);
  log_->LogDebugInt("啟動 timer 檢查, 間隔(分鐘)", kServiceTimerPeriodMs / 60000);

  if (!ListenerRunning()) {
    log_->LogError("https 服務啟動失敗");
    return -1;
  }
  return 0;
}

void CMainFrame::LogStartupIdentity() {
  const AgentSettings settings = ReadSettings(environment_.agentDir);
  log_->LogDebugValue(kProgramTitle, ProgramFileName());
  log_->LogDebugValue("版號", settings.productVersion);
  log_->LogDebugInt("IsProcessElevated() Token是否正常", IsProcessElevated() ? 1 : 0);
  if (ListenPortOf(settings) != settings.port)
    log_->LogError("port setting \"" + settings.portText + "\" is not a port from 1 to " +
                   std::to_string(kHighestBasePort) + ": serving from port " + std::to_string(basePort_));
  if (!ServerAuthCodeIsSet(settings.serverAuthCode))
    log_->LogError("server authorisation code not set: no server answer will be accepted");
}

bool CMainFrame::ListenerRunning() const { return listener_ && listener_->IsRunning(); }

void CMainFrame::StartHttpsListener() { listener_->Start(basePort_); }

void CMainFrame::OnTimer(int timerId) {
  if (timerId == kServiceTimerId && calls_)
    calls_->SweepServices();
}

void CMainFrame::OnSessionChange(int code) {
  log_->LogDebug(ListenerRunning() ? "SSL 服務模式 : TRUE" : "SSL 服務模式 : FALSE");
  if (code == kSessionLock) {
    log_->LogDebug("收到 OnSessionChange(WTS_SESSION_LOCK) 指令, 準備進行切換使用者");
    if (ListenerRunning()) {
      log_->LogDebug("準備停止 sslServer 服務");
      listener_->Stop();
      log_->LogDebug("sslServer 服務已停止");
    }
  } else if (code == kSessionUnlock) {
    log_->LogDebug("收到 OnSessionChange(WTS_SESSION_UNLOCK) 指令, 已經完成切換使用者");
    if (!ListenerRunning()) {
      log_->LogDebug("準備啟動 sslServer 服務");
      StartHttpsListener();
    }
  }
}

// Calls still in flight get 1.5 s after the listener stops before their
// services are released.
CMainFrame::~CMainFrame() {
  if (browserTrust_.joinable()) {
    browserTrust_.request_stop(); // kills a certutil run in progress
    browserTrust_.join();
  }
  serviceTimer_.stop();
  if (ListenerRunning()) {
    listener_->Stop();
    listener_.reset();
    log_->LogDebug("sslServer 服務已停止");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  listener_.reset();
  if (calls_)
    calls_->ReleaseAllServices();
}

} // namespace ostral
