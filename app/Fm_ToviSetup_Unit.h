// The installer's main window: logo, product name, heading, the step text,
// the extraction percentage and bar, and the Start and run-browser buttons.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "forms/appMsgForm_Unit.h"
#include "ui/aalabel.h"
#include "ui/image.h"
#include "ui/stdctrls.h"
#include "zip/ipz_zip.h"

namespace tovi {

// What the window shows: Ready until Start, Installing, Done at the end.
enum class SetupState { Ready, Installing, Done };

class TFm_ToviSetup : public TAppMsgFormOf<TFm_ToviSetup> {
 public:
  explicit TFm_ToviSetup(ui::Component* AOwner);
  ~TFm_ToviSetup() override;

  ui::ProgressBar* ProgressBar1;
  ui::Button* btnStart;
  // Carries the binding of ipzZip1Progress; the extraction makes its own.
  std::unique_ptr<TipzZip> ipzZip1;
  ui::AALabel* lb_title;
  ui::AALabel* lbProgress;
  ui::Image* logo_About;
  ui::AALabel* label_About;
  ui::AALabel* label_CopyRight;
  ui::AALabel* AALabel1;
  ui::Button* btnOpenTovi;
  ui::AALabel* lbPercent;

  void btnOpenToviClick(ui::Object* Sender);
  void btnStartClick(ui::Object* Sender);
  void ipzZip1Progress(TipzZip* Sender, const std::wstring& Data, const std::vector<std::uint8_t>& DataB,
                       const std::wstring& Filename, std::int64_t BytesProcessed, std::int32_t PercentProcessed);
  void FormCreate(ui::Object* Sender) override;
  void FormShow(ui::Object* Sender) override;

  // Puts every control into its look for the state; the step text is left
  // to the install sequence except in Ready, where it is emptied.
  void SetState(SetupState state);
  SetupState State() const noexcept { return state_; }

  bool RunAutoForTest() const noexcept { return RunAuto; }

 private:
  bool RunAuto = false;
  SetupState state_ = SetupState::Ready;
};

// The main window; null before it is made and after it is freed.
extern TFm_ToviSetup* Fm_ToviSetup;

// The maker's notice under the product name.
extern const wchar_t* const kMakerNotice;

}  // namespace tovi
