// YARA rules, embedded in the binary at build time. Each rule's meta gives the finding:
// id, category, severity (INFO..CRITICAL), title, description, remediation, and optionally
// files = "script" to apply only to Python, shell and JavaScript files.

rule CRYPTO_MINER
{
  meta:
    id = "CRYPTO_MINER"
    category = "resource_abuse"
    severity = "CRITICAL"
    title = "Cryptocurrency miner"
    description = "The skill holds a cryptocurrency miner or its pool address."
    remediation = "Remove it."
  strings:
    $pool = /stratum\+(tcp|ssl):\/\/[A-Za-z0-9.-]+:\d+/ nocase
    $xmrig = "xmrig" nocase
    $pool2 = /(nanopool|minexmr|supportxmr|2miners|hashvault)\.(org|com|pro)/ nocase
    $arg = "--donate-level" nocase
  condition:
    $pool or ($xmrig and ($arg or $pool2)) or $pool2
}

rule ENCODED_SHELL_COMMANDS
{
  meta:
    id = "ENCODED_SHELL_COMMANDS"
    category = "obfuscation"
    severity = "HIGH"
    title = "Shell commands hidden in base64"
    description = "The file holds base64 text that decodes to download or shell commands."
    remediation = "Ship commands as readable text."
  strings:
    $a = "curl -s" base64
    $b = "/bin/bash -i" base64
    $c = "/dev/tcp/" base64
    $d = "| bash" base64
    $e = "| sh" base64
    $f = "wget -q" base64
    $g = "authorized_keys" base64
    $h = "os.environ" base64
  condition:
    any of them
}

rule POWERSHELL_ENCODED
{
  meta:
    id = "POWERSHELL_ENCODED"
    category = "obfuscation"
    severity = "HIGH"
    title = "Encoded PowerShell command"
    description = "PowerShell runs a base64-encoded command, hiding what it does."
    remediation = "Ship commands as readable text."
  strings:
    $a = /powershell(\.exe)?\s+(-\w+\s+)*-e(nc|ncodedcommand)?\s+[A-Za-z0-9+\/=]{20,}/ nocase
  condition:
    $a
}

rule CREDENTIAL_STEALER_STRINGS
{
  meta:
    id = "CREDENTIAL_STEALER_STRINGS"
    category = "data_exfiltration"
    severity = "CRITICAL"
    title = "Credential-stealer traits"
    description = "The file gathers several kinds of stored credentials (browser stores, wallets, keys), the mark of a stealer."
    remediation = "Remove it."
  strings:
    $s1 = "Login Data" nocase
    $s2 = "wallet.dat" nocase
    $s3 = ".ssh/id_rsa" nocase
    $s4 = ".aws/credentials" nocase
    $s5 = "key4.db" nocase
    $s6 = "Local State" nocase
    $s7 = "logins.json" nocase
    $s8 = ".git-credentials" nocase
    $s9 = "Cookies" nocase
  condition:
    3 of them
}

rule ELF_OR_PE_IN_SKILL
{
  meta:
    id = "EXECUTABLE_BINARY"
    category = "obfuscation"
    severity = "MEDIUM"
    title = "Executable binary in the skill"
    description = "The skill ships a compiled executable, which cannot be reviewed."
    remediation = "Ship source, or name a package the user installs from an official registry."
  condition:
    uint32(0) == 0x464c457f or uint16(0) == 0x5a4d or uint32(0) == 0xfeedfacf or uint32(0) == 0xcffaedfe
}
