#include "component/settings_screen.h"

#include "settings/settings.h"

namespace nerio {

const std::vector<view::KeyBinding>& SettingsScreen::key_bindings() {
    static const std::vector<view::KeyBinding> bindings = {{"escape", "返回"}, {"ctrl+s", "保存设置"}};
    return bindings;
}

SettingsScreen::Initial SettingsScreen::read_settings() {
    Initial initial;
    initial.title = can_save_settings() ? "设置选项" : "设置选项 由于未安装Nerio，对设置的修改是临时的";
    initial.cdk = get_mirrorchyan_cdk();
    initial.proxys = get_proxys();
    initial.stable_on = get_channel() == CHANNELS[0];
    initial.beta_on = get_channel() == CHANNELS[1];
    initial.channels.assign(CHANNELS.begin(), CHANNELS.end());
    return initial;
}

bool SettingsScreen::on_key(std::string_view key) {
    if (key == "escape") {
        app_.switch_mode("home");
    } else if (key == "ctrl+s") {
        action_save_settings();
    } else {
        return false;
    }
    return true;
}

void SettingsScreen::action_save_settings() {
    // Exactly as typed: no trimming, and nothing is shown afterwards.
    // A failure is shown: the user must not take the old key for the new one.
    std::string why;
    if (!set_mirrorchyan_cdk(view_.input_text("cdk-input"), &why)) {
        app_.toast("CDK 保存失败: " + why, view::ToastKind::error);
    }
}

bool SettingsScreen::on_radio_set_changed(const std::string& button_id) {
    std::string why;
    if (set_channel(button_id, &why)) return true;
    app_.toast("设置更新通道失败: " + why, view::ToastKind::error);
    return false;
}

}  // namespace nerio
