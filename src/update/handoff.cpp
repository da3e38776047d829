#include "update/handoff.hpp"

#include <cstdio>

namespace lunvar::update {
namespace {

constexpr std::string_view PowerShellBody[] = {
    "$ErrorActionPreference = 'Stop'",
    "$scriptPath = $MyInvocation.MyCommand.Path",
    "",
    "# Wait for the program to exit.",
    "$proc = Get-Process -Id $pidToWait -ErrorAction SilentlyContinue",
    "if ($proc) {",
    "    try { $proc.WaitForExit() } catch { }",
    "}",
    "Start-Sleep -Seconds 1",
    "",
    "# Run the installer: up to three attempts, elevating once when it cannot start.",
    "$installed = $false",
    "$attempt = 0",
    "while ($attempt -lt 3) {",
    "    try {",
    "        $p = Start-Process -FilePath $installer -ArgumentList $installerArgs -Wait -PassThru",
    "        if ($p.ExitCode -eq 0) { $installed = $true }",
    "        break",
    "    } catch {",
    "        if (-not $Elevated) {",
    "            try {",
    "                $shell = Join-Path $PSHOME 'powershell.exe'",
    "                $elevatedArgs = '-ExecutionPolicy Bypass -NoProfile -WindowStyle Hidden -File "
    "\"' "
    "+ $scriptPath + '\" -Elevated'",
    "                Start-Process -FilePath $shell -Verb RunAs -ArgumentList $elevatedArgs",
    "                exit",
    "            } catch { }",
    "        }",
    "        Start-Sleep -Seconds 1",
    "    }",
    "    $attempt++",
    "}",
    "",
    "# Start the program again, installed or not, then clean up.",
    "Start-Sleep -Seconds 1",
    "try { Start-Process -FilePath $currentExe -ArgumentList $restartArgs } catch { }",
    "if ($installed) {",
    "    Remove-Item -LiteralPath $installer -Force -ErrorAction SilentlyContinue",
    "}",
    "Remove-Item -LiteralPath $scriptPath -Force -ErrorAction SilentlyContinue",
};

// `pause` as the operand of sleep: whole seconds, or seconds with a fraction.
std::string SleepOperand(std::chrono::milliseconds pause) {
  const long long ms = pause.count() < 0 ? 0 : pause.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03lld", ms / 1000, ms % 1000);
  std::string out = buf;
  while (out.back() == '0') out.pop_back();
  return out;
}

std::string ShellWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += QuoteShell(w);
  }
  return out;
}

}  // namespace

std::string QuotePowerShell(std::string_view text) {
  // U+2018 to U+201B are E2 80 98 to E2 80 9B in UTF-8.
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out += "''";
    } else if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      out.append(text.substr(i, 3)).append(text.substr(i, 3));
      i += 2;
    } else {
      out += text[i];
    }
  }
  out += '\'';
  return out;
}

std::string QuoteWindowsArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  const bool wrap = arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (wrap) out += '"';
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      out.append(slashes + 1, '\\');  // double the backslashes before it, then escape it
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  if (wrap) {
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::string QuoteShell(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::vector<std::string> InstallerArguments(std::string_view programFolder,
                                            std::string_view programFile, bool silent) {
  std::vector<std::string> args{"/SP-", "/NORESTART", "/LNVUPDATE=1",
                                "/DIR=" + std::string(programFolder),
                                "/UPDATEEXE=" + std::string(programFile)};
  if (silent) {
    args.emplace_back("/VERYSILENT");
    args.emplace_back("/SUPPRESSMSGBOXES");
  }
  return args;
}

std::string RestartArgument(std::string_view configPath) {
  return "-config=" + std::string(configPath);
}

std::string PowerShellScript(const HandOff& h) {
  std::string args;
  for (const std::string& a : h.installerArgs) {
    if (!args.empty()) args += ", ";
    args += QuotePowerShell(QuoteWindowsArg(a));
  }
  std::string out = "\xEF\xBB\xBF";
  out += "param([switch]$Elevated)\n";
  out += "$pidToWait = " + std::to_string(h.pidToWait) + "\n";
  out += "$installer = " + QuotePowerShell(h.installer) + "\n";
  out += "$currentExe = " + QuotePowerShell(h.currentExe) + "\n";
  out += "$installerArgs = " + args + "\n";
  out += "$restartArgs = " + QuotePowerShell(QuoteWindowsArg(h.restartArg)) + "\n";
  for (std::string_view line : PowerShellBody) out.append(line).append("\r\n");
  return out;
}

std::string ShellScript(const HandOff& h, std::chrono::milliseconds pause) {
  const std::string sleep = "sleep " + SleepOperand(pause);
  std::string out = "#!/bin/sh\n";
  out += "pidToWait=" + std::to_string(h.pidToWait) + "\n";
  out += "installer=" + QuoteShell(h.installer) + "\n";
  out += "currentExe=" + QuoteShell(h.currentExe) + "\n";
  // Argument lists as quoted words, expanded by `eval "set -- ..."` into "$@".
  out += "installerArgs=" + QuoteShell(ShellWords(h.installerArgs)) + "\n";
  out += "restartArgs=" + QuoteShell(ShellWords({h.restartArg})) + "\n";
  out += R"(set -e
scriptPath=$0

# Wait for the program to exit.
while kill -0 "$pidToWait" 2>/dev/null; do
  sleep 0.2 2>/dev/null || sleep 1
done
)" + sleep +
         R"(

# Run the installer: up to three attempts while it cannot be started at all
# (the shell's 126 and 127).
installed=0
attempt=0
while [ "$attempt" -lt 3 ]; do
  eval "set -- $installerArgs"
  status=0
  "$installer" "$@" || status=$?
  if [ "$status" -ne 126 ] && [ "$status" -ne 127 ]; then
    if [ "$status" -eq 0 ]; then installed=1; fi
    break
  fi
  )" + sleep +
         R"(
  attempt=$((attempt + 1))
done

# Start the program again, installed or not, then clean up.
)" + sleep +
         R"(
eval "set -- $restartArgs"
"$currentExe" "$@" &
if [ "$installed" -eq 1 ]; then rm -f -- "$installer" || :; fi
rm -f -- "$scriptPath" || :
)";
  return out;
}

}  // namespace lunvar::update
