# Installs, updates or removes the Kestrova command-line program for the current user.
#   install.ps1 [-Update] [-Uninstall] [-Yes]
# Environment: KV_INSTALL_DIR (folder to install into), KV_UPDATE_PID (the updating program's
# process id), KV_NO_SERVICE ("1": leave the background service alone), KV_VERSION (a version
# instead of the newest), KV_UNINSTALL ("1": as -Uninstall).
param(
  [switch]$Update,
  [switch]$Uninstall,
  [switch]$Yes
)

$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
try { [Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType]::Tls12 } catch {}

$bin = 'kestrova'
$exe = "$bin.exe"
$task = 'Kestrova'

# The maker's hosts; an https override of the program's own variables wins.
function Get-Setting([string]$name, [string]$default) {
  $v = [Environment]::GetEnvironmentVariable($name)
  if ($v -and $v.StartsWith('https://')) { return $v.TrimEnd('/') }
  return $default
}
$versionsUrl = Get-Setting 'KESTROVA_VERSIONS_URL' 'https://api.kestrova.com'
$downloadUrl = Get-Setting 'KESTROVA_DOWNLOAD_URL' 'https://downloads.kestrova.com/cli'
$releasesApi = Get-Setting 'KESTROVA_RELEASES_API_URL' 'https://api.github.com'
$releasesSite = Get-Setting 'KESTROVA_RELEASES_URL' 'https://github.com'
$releaseRepo = 'kestrova/kestrova-cli'

function Say([string]$text) { Write-Host "==> $text" -ForegroundColor Cyan }
function Note([string]$text) { Write-Host "note: $text" -ForegroundColor Yellow }
function Fail([string]$text) { Write-Host "error: $text" -ForegroundColor Red; exit 1 }
function New-Hex32 { return [Guid]::NewGuid().ToString('N') }

# 1. Mode
if ($env:KV_UNINSTALL -eq '1') { $Uninstall = $true }

# 2. Install folder and target
if ($env:KV_INSTALL_DIR) {
  $dir = $env:KV_INSTALL_DIR
} else {
  $found = Get-Command $exe -CommandType Application -ErrorAction SilentlyContinue | Select-Object -First 1
  if ($found) {
    $dir = Split-Path -Parent $found.Path
  } else {
    $dir = Join-Path $env:LOCALAPPDATA 'Programs\kestrova'
  }
}
$dest = Join-Path $dir $exe

# The user's own Path variable, as entries.
function Get-UserPath {
  $p = [Environment]::GetEnvironmentVariable('Path', 'User')
  if (-not $p) { return @() }
  return @($p.Split(';') | Where-Object { $_ -ne '' })
}

# 3. Uninstall
if ($Uninstall) {
  Say 'Removing the background service...'
  if (Test-Path -LiteralPath $dest) {
    try { & $dest service uninstall | Out-Null } catch {}
  }
  # A native program's error output is an error of the shell here: the task may be gone.
  try { & schtasks.exe /End /TN $task 2>&1 | Out-Null } catch {}
  try { & schtasks.exe /Delete /TN $task /F 2>&1 | Out-Null } catch {}

  if (Test-Path -LiteralPath $dest) {
    Say "Removing $dest..."
    for ($i = 0; $i -lt 5; $i++) {
      try { Remove-Item -LiteralPath $dest -Force; break } catch { Start-Sleep -Milliseconds 600 }
    }
    if (Test-Path -LiteralPath $dest) { Fail "could not remove $dest" }
    if ((Test-Path -LiteralPath $dir) -and -not (Get-ChildItem -LiteralPath $dir -Force)) {
      Remove-Item -LiteralPath $dir -Force
    }
  } else {
    Note "no installed binary found at $dest"
  }

  $entries = Get-UserPath
  $kept = @($entries | Where-Object { $_ -ne $dir })
  if ($kept.Count -ne $entries.Count) {
    [Environment]::SetEnvironmentVariable('Path', ($kept -join ';'), 'User')
  }

  $cfg = Join-Path $env:APPDATA 'kestrova'
  if (Test-Path -LiteralPath $cfg) {
    $remove = [bool]$Yes
    if (-not $remove) {
      $answer = Read-Host "Remove the configuration in $cfg? [y/N]"
      $remove = $answer -match '^(?i:y|yes)$'
    }
    if ($remove) {
      Remove-Item -LiteralPath $cfg -Recurse -Force
      Say "Removed $cfg"
    } else {
      Note "kept configuration at $cfg (pass -Yes to remove it)"
    }
  }
  Say 'Kestrova was uninstalled.'
  Write-Host "Your server files were kept in $(Join-Path $env:USERPROFILE 'Kestrova Servers')" -ForegroundColor Cyan
  exit 0
}

# 4. Processor
switch ($env:PROCESSOR_ARCHITECTURE) {
  'AMD64' { $arch = 'amd64' }
  'ARM64' { $arch = 'arm64' }
  default { Fail "unsupported architecture: $($env:PROCESSOR_ARCHITECTURE)" }
}

# 5. The installed version
if ($Update -and (Test-Path -LiteralPath $dest)) {
  try {
    $current = ((& $dest version) -split '\s+')[1]
    if ($current) { Say "Current version: $current" }
  } catch {}
}

# 6. Version
$fromReleases = $false
$version = $env:KV_VERSION
if (-not $version) {
  Say 'Resolving latest CLI version...'
  try {
    $doc = Invoke-RestMethod -Uri "$versionsUrl/api/versions" -UseBasicParsing -TimeoutSec 30
    $version = "$($doc.cli.version)".Trim()
  } catch {
    Note 'versions API unavailable - trying GitHub releases'
  }
  if (-not $version) {
    try {
      $rel = Invoke-RestMethod -Uri "$releasesApi/repos/$releaseRepo/releases/latest" `
        -UseBasicParsing -TimeoutSec 30 -UserAgent 'kestrova-installer'
      $version = "$($rel.tag_name)" -replace '^v', ''
      if ($version) { $fromReleases = $true }
    } catch {}
  }
}
if (-not $version) { Fail 'could not determine the latest version (set $env:KV_VERSION)' }
# The version becomes part of file names and addresses.
if ($version -notmatch '^[0-9]+(\.[0-9]+)+$') { Fail "invalid release version: $version" }

# 7. Names
$tag = "v$version"
$archive = "$bin-$version-windows-$arch.zip"
$releaseFolder = "$releasesSite/$releaseRepo/releases/download/$tag"
$folder = if ($fromReleases) { $releaseFolder } else { $downloadUrl }

# 8. Work folder, removed in every case
$work = Join-Path $env:TEMP ('kv_' + (New-Hex32))
New-Item -ItemType Directory -Path $work -Force | Out-Null
$backup = $null
try {
  # 9. Download
  $zip = Join-Path $work $archive
  Say "Downloading $archive..."
  try {
    Invoke-WebRequest -Uri "$folder/$archive" -OutFile $zip -UseBasicParsing
  } catch {
    if ($fromReleases) { throw }
    Note 'download failed - trying GitHub releases'
    $folder = $releaseFolder
    Invoke-WebRequest -Uri "$folder/$archive" -OutFile $zip -UseBasicParsing
  }

  # 10. Checksum; nothing installed has been touched up to here
  $sums = (Invoke-WebRequest -Uri "$folder/checksums.txt?version=$version" -UseBasicParsing).Content
  if ($sums -is [byte[]]) { $sums = [Text.Encoding]::UTF8.GetString($sums) }
  $want = $null
  foreach ($line in ($sums -split "`n")) {
    if ($line.Trim() -match '^([0-9A-Fa-f]{64})\s+\*?(.+)$' -and $Matches[2] -ceq $archive) {
      $want = $Matches[1].ToLowerInvariant()
      break
    }
  }
  if (-not $want) {
    Fail "checksum entry missing for $archive; release files may still be syncing, retry later. Existing installation was kept."
  }
  $got = (Get-FileHash -LiteralPath $zip -Algorithm SHA256).Hash.ToLowerInvariant()
  if ($got -ne $want) { Fail "checksum mismatch for $archive (expected $want, got $got)" }
  Say 'Checksum OK.'

  # 11. Extract
  Say 'Extracting...'
  $unpacked = Join-Path $work 'unpacked'
  Expand-Archive -LiteralPath $zip -DestinationPath $unpacked -Force
  $new = Get-ChildItem -LiteralPath $unpacked -Recurse -File -Filter $exe | Select-Object -First 1
  if (-not $new) { Fail "$bin.exe not found in the archive" }

  # 12. Swap: a running program's file can be renamed, not overwritten
  New-Item -ItemType Directory -Path $dir -Force | Out-Null
  $staged = Join-Path $dir ('.kestrova-update-' + (New-Hex32) + '.exe')
  try {
    Copy-Item -LiteralPath $new.FullName -Destination $staged -Force
    if (Test-Path -LiteralPath $dest) {
      $backup = "$dest.old-$(New-Hex32)"
      Rename-Item -LiteralPath $dest -NewName (Split-Path -Leaf $backup)
    }
    try {
      Move-Item -LiteralPath $staged -Destination $dest
    } catch {
      if ($backup) { Rename-Item -LiteralPath $backup -NewName $exe; $backup = $null }
      throw
    }
  } finally {
    if (Test-Path -LiteralPath $staged) { Remove-Item -LiteralPath $staged -Force -ErrorAction SilentlyContinue }
  }
  Say "Installed $bin $version -> $dest"

  # 13. Search path
  $onPath = (Get-UserPath) -contains $dir -or (@($env:Path.Split(';')) -contains $dir)
  if (-not $onPath) {
    $old = [Environment]::GetEnvironmentVariable('Path', 'User')
    if ($old) { $old = $old.TrimEnd(';') + ';' } else { $old = '' }
    [Environment]::SetEnvironmentVariable('Path', $old + $dir, 'User')
    Note "Added $dir to your PATH. Open a new terminal, then run '$bin'."
  }

  # 14. Background service
  $disabled = $false
  $prefs = Join-Path $env:APPDATA 'kestrova\prefs.json'
  if (Test-Path -LiteralPath $prefs) {
    try { $disabled = ((Get-Content -LiteralPath $prefs -Raw | ConvertFrom-Json).background_enabled -eq 'false') } catch {}
  }
  if ($env:KV_NO_SERVICE -ne '1' -and -not $disabled) {
    Say 'Setting up the background service...'
    & $dest service install
    if ($LASTEXITCODE -ne 0) { Fail "binary updated, but service restart failed - retry with: $bin service install" }
    Say 'Background service active - the web panel runs without a terminal.'
  } else {
    Note "background service disabled - skipped service setup (run '$bin service install' anytime)"
  }

  # 15. The old file, once its program has ended
  if ($backup) {
    Remove-Item -LiteralPath $backup -Force -ErrorAction SilentlyContinue
    if (Test-Path -LiteralPath $backup) {
      if ($env:KV_UPDATE_PID -match '^[0-9]+$') {
        $literal = "'" + $backup.Replace("'", "''") + "'"
        $command = "try { Wait-Process -Id $($env:KV_UPDATE_PID) -ErrorAction SilentlyContinue } catch {}; " +
                   "Remove-Item -LiteralPath $literal -Force -ErrorAction SilentlyContinue"
        $encoded = [Convert]::ToBase64String([Text.Encoding]::Unicode.GetBytes($command))
        $shell = Join-Path $PSHOME 'powershell.exe'
        Start-Process -FilePath $shell -WindowStyle Hidden `
          -ArgumentList @('-NoProfile', '-NonInteractive', '-EncodedCommand', $encoded)
      } else {
        Note "previous executable still in use: $backup (remove it after closing old CLI sessions)"
      }
    }
  }
} finally {
  Remove-Item -LiteralPath $work -Recurse -Force -ErrorAction SilentlyContinue
}

# 16.
Write-Host "Run '$bin' to get started." -ForegroundColor Cyan
