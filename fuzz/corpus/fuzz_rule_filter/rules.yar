import "pe"

rule kept_mit : tag
{
  meta:
    license = "MIT"
  strings:
    $a = {
      4d 5a
    }
  condition:
    $a
}

private global rule no_licence {
  condition:
    true
}

rule other_licence {
  meta:
    license = "Proprietary"
  condition:
    false
}

rule kept_bsd {
  meta:
    license = "BSD 3-Clause"
  condition:
    true
  }
}
