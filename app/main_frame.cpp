#include "app/main_frame.h"

#include <thread>

#include "app/local_resources.h"
#include "app/log_lines.h"
#include "calls/call_center.h"
#include "modules/secret_functions.h"
#include "platform/certutil.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/browser_trust.h"
#include "support/byte_buffer.h"
#include "support/per_user_files.h"
#include "support/settings.h"
#include "support/text.h"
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

constexpr char kIconFileName[] = "icon.ico";

// The frame of a test or of a core without a desktop: a window-less log
// window, no tray, no session events, and no one to say Yes.
class HeadlessShell : public FrameShell {
public:
  std::unique_ptr<LogWindow> CreateLogWindow() override { return std::make_unique<LogWindowStandIn>(); }
  std::unique_ptr<TrayIcon> CreateTrayIcon(const std::u16string &, const std::filesystem::path &,
                                           CommandHandler) override {
    return nullptr;
  }
  std::vector<std::unique_ptr<SessionEventSource>> CreateSessionSources(LogWriter &) override { return {}; }
  ConfirmationPrompt &Prompt() override { return declining_; }
  void RequestRestart() override {}
  void CloseFrame() override {}

private:
  struct Declining : ConfirmationPrompt {
    bool AskYesNo(const std::string &, const std::string &) override { return false; }
  } declining_;
};

FrameShell &ShellOf(const CMainFrame::Environment &environment) {
  static HeadlessShell headless;
  return environment.shell != nullptr ? *environment.shell : headless;
}

struct FrameCommand {
  int id;
  void (CMainFrame::*handler)();
};

} // namespace

// The log comes first: everything after it, including a missing certificate
// or key, must be able to say what went wrong.
CMainFrame::CMainFrame(bool trayEnabled, Environment environment)
    : environment_(std::move(environment)), shell_(ShellOf(environment_)), trayEnabled_(trayEnabled) {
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
  RegisterSessionNotification();
  if (!CreateLogWindow())
    return -1;
  if (!CreateTrayIcon())
    return -1;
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

// Lock and unlock may be reported by several sources at once; each report
// is handled, and the listener only stops or starts when it has to.
void CMainFrame::RegisterSessionNotification() {
  sessionSources_ = shell_.CreateSessionSources(*log_);
  for (auto &source : sessionSources_)
    source->Start([this](int code) { OnSessionChange(code); });
}

bool CMainFrame::CreateLogWindow() {
  logWindow_ = shell_.CreateLogWindow();
  if (!logWindow_) {
    log_->LogError("建立 作業記錄 視窗失敗");
    return false;
  }
  log_->SetWindowSink(
      [window = logWindow_.get()](const std::u16string &entry) { window->AppendLogText(entry); });
  return true;
}

// A desktop without a tray host (stock GNOME) still gets a serving agent:
// the icon appears once a host starts.
bool CMainFrame::CreateTrayIcon() {
  const AgentSettings settings = ReadSettings(environment_.agentDir);
  const std::u16string tip = Utf8ToUtf16(TrayTipText(settings, environment_.locale()));
  if (!trayEnabled_)
    return true;
  trayIcon_ = shell_.CreateTrayIcon(tip, environment_.agentDir / kIconFileName,
                                    [this](int command) { return OnCommand(command); });
  if (!trayIcon_) {
    log_->LogError("建立 TrayIcon 視窗失敗");
    return false;
  }
  if (!trayIcon_->Shown()) {
    log_->LogError("建立 TrayIcon 視窗失敗");
    log_->LogDebug("找不到系統匣, 圖示將在系統匣啟動後出現");
  }
  return true;
}

bool CMainFrame::OnCommand(int command) {
  static constexpr FrameCommand kCommands[] = {
      {kCommandRestart, &CMainFrame::OnRestart},
      {kCommandExit, &CMainFrame::OnExit},
      {kCommandShowLog, &CMainFrame::OnShowLog},
  };
  for (const auto &entry : kCommands) {
    if (entry.id == command) {
      (this->*entry.handler)();
      return true;
    }
  }
  return false;
}

void CMainFrame::OnRestart() {
  if (!shell_.Prompt().AskYesNo("重新啟動", "注意 !\n執行中網頁(或程式), 將無法繼續作業, 需要重新進入網頁, "
                                            "才能繼續, 確定要重新啟動嗎?"))
    return;
  shell_.RequestRestart();
  shell_.CloseFrame();
}

void CMainFrame::OnExit() {
  if (shell_.Prompt().AskYesNo("結束", "注意 !\n執行中網頁(或程式), 將無法作業, 確定要結束嗎?"))
    shell_.CloseFrame();
}

void CMainFrame::OnShowLog() {
  if (logWindow_)
    logWindow_->ShowWindow();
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

bool CMainFrame::ListenerRunning() const {
  return listener_ && listener_->IsRunning();
}

void CMainFrame::StartHttpsListener() {
  listener_->Start(basePort_);
}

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
  sessionSources_.clear();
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
  log_->SetWindowSink(nullptr);
  logWindow_.reset();
  trayIcon_.reset();
}

} // namespace ostral
