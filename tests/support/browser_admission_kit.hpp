#pragma once

#include "actuator/runtime/extension_admission.hpp"

namespace corvane::testing {

// The admission of an ordinary Chrome running the staged extension, as the admission checks would
// record it; tests change single members to make another browser.
inline RequesterBrowserExtensionAdmission normalChromeAdmission() {
    RequesterBrowserExtensionAdmission admission;
    admission.browserPID = 4242;
    admission.browserIdentifier = "com.google.Chrome";
    admission.browserTeamIdentifier = "EQHXZ8M8AV";
    admission.browserExecutableRealPath = "/opt/google/chrome/chrome";
    admission.browserExecutableSHA256 = std::string(64, 'b');
    admission.browserStartEpochNanoseconds = 1'800'000'000'123'456'789;
    admission.extensionID = "ggclhlgckhjillcnfdoghmknjhhiobco";
    admission.extensionRoot = "/home/u/.local/share/Corvane/Chrome Extension/chrome-mv3";
    admission.extensionTreeSHA256 = std::string(64, 'c');
    admission.extensionManifestSHA256 = std::string(64, 'd');
    admission.receiptChannel = "release";
    admission.authorityKind = "normal_chrome";
    admission.explicitUserDataDirectory = "/home/u/.config/google-chrome";
    admission.explicitProfileDirectory = "Profile 1";
    return admission;
}

}  // namespace corvane::testing
